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

}  // namespace qm::platform
