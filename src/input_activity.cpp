#include "input_activity.hpp"

namespace qm {

// Zero at process start; readers only compare two readings.
std::atomic<std::uint64_t> input_activity_counter{0};

}  // namespace qm
