#pragma once
// Receipts of one reader's requests taken together.
#include <span>

#include "platform/desktop.hpp"

namespace qm::platform {

// Takes `more`, another of the same reader's receipts, into `total`.
inline void add_reads(ReadReceipt& total, const ReadReceipt& more) {
  total.data_reads += more.data_reads;
  if (more.last_request && (!total.last_request || *more.last_request > *total.last_request))
    total.last_request = more.last_request;
}

// One request for what we placed on a clipboard.
struct ClipboardRequest {
  std::optional<RequestTime> stamp;  // none: stamped "now" (CurrentTime)
  bool for_data = false;             // answered with the data
  std::chrono::steady_clock::time_point at;
};

// Whether `stamp` is earlier than `mark`, the clock wrapping around.
inline bool stamped_earlier(RequestTime stamp, RequestTime mark) {
  return static_cast<std::int32_t>(stamp - mark) < 0;
}

// The receipt of a reader's `requests`, leaving out those stamped earlier
// than `not_before`: a program asks with the time of the event it answers,
// so such a request answers something that came before.
inline ReadReceipt receipt_of(std::span<const ClipboardRequest> requests, std::optional<RequestTime> not_before) {
  ReadReceipt receipt;
  for (const ClipboardRequest& request : requests) {
    if (not_before && request.stamp && stamped_earlier(*request.stamp, *not_before)) continue;
    if (request.for_data) ++receipt.data_reads;
    if (!receipt.last_request || request.at > *receipt.last_request) receipt.last_request = request.at;
  }
  return receipt;
}

}  // namespace qm::platform
