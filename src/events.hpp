#pragma once
// Events from the core to the pages: a name ("mic-level", "stream") and a
// payload in compact JSON. The desktop shell delivers every event to every
// window in the order of emission; tests record them.
#include <string>
#include <string_view>

namespace qm {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Callable from any thread; never blocks on the pages.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace qm
