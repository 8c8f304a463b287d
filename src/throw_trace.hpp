#pragma once
// Where the exception being handled was thrown. Every throw in the process
// records the call stack of its thread at that moment, so that the thread
// wrappers can name the place of a failure once the stack has unwound.
#include <span>
#include <typeinfo>

namespace qm {

// The stack, innermost first, at the last throw on this thread if that
// throw was of `type` (and of the object at `object`, when given); empty
// otherwise: an exception thrown on another thread and rethrown here, or
// one thrown and caught while this one unwound.
std::span<void* const> throw_site_frames(const std::type_info& type, const void* object);

}  // namespace qm
