#pragma once
// An event sink that keeps every event for tests to inspect.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "events.hpp"

namespace qm::platform::sim {

struct RecordedEvent {
  std::string name;
  std::string payload;
  bool operator==(const RecordedEvent&) const = default;
};

class RecordingEventSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
    changed_.notify_all();
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Events of one name, payloads only, in order.
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

  // Waits (bounded) until `predicate(events)` holds; returns whether it did.
  template <class Predicate, class Duration>
  bool wait_until(Predicate predicate, Duration timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(events_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

}  // namespace qm::platform::sim
