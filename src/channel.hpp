#pragma once
// An unbounded multi-producer channel between threads. Sending never blocks;
// receiving waits. After close() sends fail and receivers get what is left,
// then "closed".
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/steady_clock.hpp"

namespace qm {

template <class T>
class Channel {
 public:
  // Returns false (and drops the value) once the channel is closed.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    changed_.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // The next value without waiting.
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    return pop_front();
  }

  // Waits for the next value; none once the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return pop_front();
  }

  struct Timed {
    std::optional<T> value;
    bool closed = false;  // closed and empty; value is none
  };
  // Waits for the next value until `clock` reaches `deadline`.
  Timed receive_until(platform::SteadyClock::time_point deadline, const platform::SteadyClock& clock) {
    std::unique_lock lock(mutex_);
    clock.wait_until(changed_, lock, deadline, [&] { return closed_ || !queue_.empty(); });
    Timed out;
    out.value = pop_front();
    out.closed = !out.value && closed_;
    return out;
  }

 private:
  std::optional<T> pop_front() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    return value;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace qm
