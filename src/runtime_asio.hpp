#pragma once
// The Asio side of the runtime, for the few modules that must speak Asio
// themselves (the WebSocket session). Include it from .cpp files only: Asio
// is heavy to compile and nothing else should see it.
#include <boost/asio/io_context.hpp>

#include "runtime.hpp"

namespace qm {

// The io_context whose worker threads run `runtime`'s tasks and timers.
boost::asio::io_context& runtime_io_context(Runtime& runtime);

}  // namespace qm
