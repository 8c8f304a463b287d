#pragma once
// Call stacks for crash reports: taken as return addresses (cheap, no
// allocation), shown with demangled function names and, where the program's
// debug information has them, source files and lines.
#include <span>
#include <string>
#include <vector>

namespace qm {

// The calling thread's stack, innermost first, without the `skip`
// innermost frames (this function's own is never included): at most 64.
std::vector<void*> capture_stack(int skip = 0);
// The same into `frames`, without allocating; returns how many it holds.
std::size_t collect_stack(std::span<void*> frames, int skip = 0);

// One numbered line per frame: "   3: qm::f() at /path/f.cpp:12"; frames of
// inlined functions come first and are marked "(inlined)"; frames without
// debug information name the function and the library it lies in.
std::string describe_stack(std::span<void* const> frames);

// The first place in the frames that has a source line outside the system's
// headers: "qm::f() at /path/f.cpp:12", the function that really failed
// rather than the library function that threw for it. Empty when none has.
std::string describe_place(std::span<void* const> frames);

// A C++ symbol or type name as written in the source; `name` itself when
// it is not a mangled one.
std::string demangled(const char* name);

}  // namespace qm
