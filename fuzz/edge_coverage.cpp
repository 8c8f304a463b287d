// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc: every
// instrumented block calls this hook; the pair (previous block, this block)
// counts as one edge in AFL++'s shared map, as AFL's own instrumentation does.
#include <cstdint>

extern "C" std::uint8_t* __afl_area_ptr;  // AFL++ runtime: the map (64 KiB)

extern "C" void __sanitizer_cov_trace_pc() {
  static thread_local std::uintptr_t previous;
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t current = (pc ^ (pc >> 16)) & 0xFFFF;
  __afl_area_ptr[current ^ previous]++;
  previous = current >> 1;
}
