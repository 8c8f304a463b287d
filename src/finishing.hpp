#pragma once
// The end of a dictation: its final text is cleaned up, reported, inserted
// into the focused application and, once inserted, counted in the
// statistics, kept in the history (with its recording when the user shares
// clips) and, when the style rules allow, sent to be improved.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "delivery.hpp"
#include "stream.hpp"

namespace qm {

// What the finishing thread receives for one dictation.
struct DictationResult {
  std::uint64_t id = 0;
  Timings timings;
  std::string text;  // the session's result text
  std::string stream_url;  // the streaming server address the dictation used
  std::optional<StreamError> error;  // the session's first failure
  std::optional<std::vector<std::int16_t>> recording;  // 16 kHz mono, when clips are kept
  std::chrono::nanoseconds elapsed{0};  // from the dictation's start to this result
};

// Runs on the dictation's own thread; every failure is logged or reported
// through events. May start the improve job on the blocking pool.
void finish_dictation(std::shared_ptr<DeliveryContext> context, DictationResult result, bool insertion_enabled,
                      bool typing);

}  // namespace qm
