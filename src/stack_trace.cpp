#include "stack_trace.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <memory>

namespace qm {
namespace {

constexpr int kMaxFrames = 64;

struct Collector {
  std::span<void*> frames;
  std::size_t count;
  int skip;
};

_Unwind_Reason_Code collect_frame(_Unwind_Context* context, void* data) {
  auto* collector = static_cast<Collector*>(data);
  if (collector->skip > 0) {
    --collector->skip;
    return _URC_NO_REASON;
  }
  if (collector->count == collector->frames.size()) return _URC_END_OF_STACK;
  const auto address = _Unwind_GetIP(context);
  if (address == 0) return _URC_END_OF_STACK;  // the outermost frame's end marker
  collector->frames[collector->count++] = reinterpret_cast<void*>(address);
  return _URC_NO_REASON;
}

void ignore_error(void*, const char*, int) {}

// The symbol tables and debug information of the program and its
// libraries, read when first needed and kept (libbacktrace frees nothing).
backtrace_state* symbols() {
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
  return state;
}

}  // namespace

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

namespace {

struct SourceLine {
  std::string function;  // empty when unknown
  std::string file;      // empty when unknown
  int line = 0;
};

// What is known of one return address: its source lines, the innermost
// inlined function first and the function the code lies in last.
struct Frame {
  std::vector<SourceLine> lines;
  std::string symbol;  // the enclosing function's name from the symbol table
  std::string object;  // the file of the program or library
  std::uintptr_t offset = 0;
};

Frame look_up(void* address) {
  // A return address points after the call: its line is the call's.
  const auto pc = reinterpret_cast<std::uintptr_t>(address) - 1;
  Frame frame;
  if (backtrace_state* state = symbols()) {
    backtrace_pcinfo(
        state, pc,
        [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
          if (file || function)
            static_cast<Frame*>(data)->lines.push_back(
                {function ? demangled(function) : "", file ? std::filesystem::path(file).lexically_normal().string() : "",
                 line});
          return 0;
        },
        ignore_error, &frame);
    backtrace_syminfo(
        state, pc,
        [](void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
          if (name) static_cast<Frame*>(data)->symbol = demangled(name);
        },
        ignore_error, &frame);
  }
  Dl_info info{};
  if (::dladdr(address, &info) != 0 && info.dli_fname) {
    frame.object = info.dli_fname;
    frame.offset = pc + 1 - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    // A library without a symbol table still has its exported names.
    if (frame.symbol.empty() && info.dli_sname) frame.symbol = demangled(info.dli_sname);
  }
  return frame;
}

std::string where(const SourceLine& line) { return fmt::format("{}:{}", line.file, line.line); }

}  // namespace

// Not inlined: the frame it skips must be its own.
[[gnu::noinline]] std::size_t collect_stack(std::span<void*> frames, int skip) {
  Collector collector{frames, 0, skip + 1};
  _Unwind_Backtrace(collect_frame, &collector);
  return collector.count;
}

[[gnu::noinline]] std::vector<void*> capture_stack(int skip) {
  std::vector<void*> frames(kMaxFrames);
  frames.resize(collect_stack(frames, skip + 1));
  return frames;
}

std::string describe_stack(std::span<void* const> frames) {
  std::string text;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame frame = look_up(frames[i]);
    for (std::size_t j = 0; j + 1 < frame.lines.size(); ++j)
      text += fmt::format("{:4}: {} at {} (inlined)\n", i, frame.lines[j].function, where(frame.lines[j]));
    const SourceLine* own = frame.lines.empty() ? nullptr : &frame.lines.back();
    const std::string function = !frame.symbol.empty() ? frame.symbol : own && !own->function.empty() ? own->function : "??";
    if (own && !own->file.empty()) text += fmt::format("{:4}: {} at {}\n", i, function, where(*own));
    else if (!frame.object.empty()) text += fmt::format("{:4}: {} in {}+{:#x}\n", i, function, frame.object, frame.offset);
    else text += fmt::format("{:4}: {} [{}]\n", i, function, frames[i]);
  }
  if (!text.empty()) text.pop_back();
  return text;
}

std::string describe_place(std::span<void* const> frames) {
  for (void* address : frames) {
    const Frame frame = look_up(address);
    for (std::size_t j = 0; j < frame.lines.size(); ++j) {
      const SourceLine& line = frame.lines[j];
      if (line.file.empty() || line.file.starts_with("/usr/")) continue;
      const bool own = j + 1 == frame.lines.size();
      return fmt::format("{} at {}", own && !frame.symbol.empty() ? frame.symbol : line.function, where(line));
    }
  }
  return {};
}

}  // namespace qm
