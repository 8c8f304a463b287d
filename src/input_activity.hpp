#pragma once
// The user's real key presses and mouse-button presses, counted by the input
// hooks; two different readings mean the user typed or clicked in between.
#include <atomic>
#include <cstdint>

namespace qm {

extern std::atomic<std::uint64_t> input_activity_counter;

}  // namespace qm
