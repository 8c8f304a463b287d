// The throw hook. This file must not include <cxxabi.h>: its declaration of
// __cxa_throw differs in one pointer type from the one the compiler uses
// for throw expressions, which is the one defined here.
#include "throw_trace.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

#include "stack_trace.hpp"

namespace qm {
namespace {

struct ThrowSite {
  const void* object;
  const std::type_info* type;
  std::size_t count;
  void* frames[64];
};
// Plain data: no constructor or destructor runs for any thread.
thread_local ThrowSite last_throw;

using ThrowFunction = void (*)(void*, void*, void (*)(void*));

ThrowFunction library_throw() {
  static const auto real = reinterpret_cast<ThrowFunction>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

}  // namespace

std::span<void* const> throw_site_frames(const std::type_info& type, const void* object) {
  const ThrowSite& site = last_throw;
  if (!site.type || *site.type != type || (object && object != site.object)) return {};
  return {site.frames, site.count};
}

}  // namespace qm

// Every throw expression calls this; it records the stack, then throws as
// the C++ runtime (or a sanitizer's hook before it) does.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  qm::ThrowSite& site = qm::last_throw;
  site.object = object;
  site.type = static_cast<const std::type_info*>(type);
  site.count = qm::collect_stack(site.frames, 1);  // from the function that threw
  const qm::ThrowFunction real = qm::library_throw();
  if (!real) {
    static constexpr char kMessage[] = "the C++ runtime's __cxa_throw was not found\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    std::abort();
  }
  real(object, type, destroy);
  __builtin_unreachable();
}
