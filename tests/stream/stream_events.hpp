/*
 * Records the events a streaming session reports so that tests on any thread can check them.
 * StreamEvents hands out a sink callback. Each call of the sink appends the event, stamped with
 * its steady-clock arrival time, to shared state under a mutex and wakes any waiters. Tests then
 * read the log as strings through describe, copy it whole, or block until an event of a given kind
 * shows up.
 */
#pragma once
// Records what a streaming session reports, for tests on any thread.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "stream.hpp"

namespace qm::test {

// "ready", "partial:<text>", "failed:<code>:<message>",
// "done:<text>|<code>:<message>" (code and message empty without error), "cancelled".
inline std::string describe(const StreamEvent& event) {
  // One overload per StreamEvent alternative, so std::visit picks the string form that matches the
  // event's kind.
  struct Describe {
    std::string operator()(const StreamReady&) const { return "ready"; }
    std::string operator()(const StreamPartial& e) const { return "partial:" + e.text; }
    std::string operator()(const StreamFailed& e) const { return fmt::format("failed:{}:{}", e.error.code, e.error.message); }
    std::string operator()(const StreamDone& e) const {
      const auto& error = e.outcome.error;
      // A Done without an error leaves both fields empty, so text "hello" gives "done:hello|:".
      return fmt::format("done:{}|{}:{}", e.outcome.text, error ? error->code : "", error ? error->message : "");
    }
    std::string operator()(const StreamCancelled&) const { return "cancelled"; }
  };
  return std::visit(Describe{}, event);
}

// Only Done and Cancelled end a session here; Failed does not count as terminal.
inline bool is_terminal(const StreamEvent& event) {
  return std::holds_alternative<StreamDone>(event) || std::holds_alternative<StreamCancelled>(event);
}

class StreamEvents {
 public:
  struct Seen {
    StreamEvent event;
    std::chrono::steady_clock::time_point at;
  };

  StreamSink sink() const {
    // The lambda captures the state by shared_ptr, so the sink keeps working even if this
    // StreamEvents object is destroyed first. Every call wakes all waiters in wait_for.
    return [state = state_](StreamEvent event) {
      std::lock_guard lock(state->mutex);
      state->seen.push_back({std::move(event), std::chrono::steady_clock::now()});
      state->changed.notify_all();
    };
  }

  std::vector<std::string> described() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& seen : state_->seen) out.push_back(describe(seen.event));
    return out;
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy taken under the lock, so the caller can inspect it without holding the mutex.
    return state_->seen;
  }

  // The first event of kind E, waiting up to `limit` for it.
  template <class E>
  std::optional<Seen> wait_for(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(state_->mutex);
    std::optional<Seen> found;
    // The predicate rescans the whole log from the start each time it wakes. An event recorded
    // before the call is therefore found at once, and the earliest match wins. If the limit passes
    // first, found stays empty.
    state_->changed.wait_for(lock, limit, [&] {
      for (const auto& seen : state_->seen) {
        if (std::holds_alternative<E>(seen.event)) {
          found = seen;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits for the session's end; the Done's outcome, or none after Cancelled or a time-out.
  std::optional<StreamOutcome> wait_for_done(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    // Only a Done ends this wait early. After a Cancelled it runs until the limit passes and then
    // returns none.
    auto done = wait_for<StreamDone>(limit);
    if (!done) return std::nullopt;
    return std::get<StreamDone>(done->event).outcome;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Seen> seen;
  };
  // Copies of StreamEvents share this pointer, so they record into and read from the same log.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qm::test
