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
#include "dictation.hpp"

namespace qm {

// How long a text waits for another program to give the keyboard back (a
// menu left open, a window being dragged) before it is left on the
// clipboard instead, and how often it looks.
inline constexpr std::chrono::milliseconds kKeyboardWaitLimit{5000};
inline constexpr std::chrono::milliseconds kKeyboardWaitStep{50};

// Runs on the dictation's own thread; every failure is logged or reported
// through events. May start the improve job on the blocking pool.
void finish_dictation(std::shared_ptr<DeliveryContext> context, DictationResult result, bool insertion_enabled,
                      bool typing);

// Finishing as the dictation controller reaches it.
std::shared_ptr<DictationFinishing> make_dictation_finishing(std::shared_ptr<DeliveryContext> context);

}  // namespace qm
