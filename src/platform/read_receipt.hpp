#pragma once
// Receipts of one reader's requests taken together.
#include "platform/desktop.hpp"

namespace qm::platform {

// Takes `more`, another of the same reader's receipts, into `total`.
inline void add_reads(ReadReceipt& total, const ReadReceipt& more) {
  total.data_reads += more.data_reads;
  if (more.last_request && (!total.last_request || *more.last_request > *total.last_request))
    total.last_request = more.last_request;
}

// Whether `stamp` is earlier than `mark`, the clock wrapping around.
inline bool stamped_earlier(RequestTime stamp, RequestTime mark) {
  return static_cast<std::int32_t>(stamp - mark) < 0;
}

// Whether a request stamped `stamp` (none: CurrentTime) counts once requests
// stamped before `mark` are left out.
inline bool counts(std::optional<RequestTime> stamp, std::optional<RequestTime> mark) {
  return !stamp || !mark || !stamped_earlier(*stamp, *mark);
}

}  // namespace qm::platform
