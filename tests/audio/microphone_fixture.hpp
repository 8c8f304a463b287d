#pragma once
// Runs the microphone thread for one test and records what it reports: the
// consumer's events, the pages' events and the log lines.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio.hpp"
#include "platform/sim/recording_events.hpp"

namespace qm::test {

using namespace std::chrono_literals;

class MicrophoneRun {
 public:
  // The pages' events are emitted on a thread of their own: wait for them
  // (wait_event, payload) rather than expect them with the consumer's events.
  struct Consumed {
    MicEvent event;
  };

  // Starts the thread on `setup` (events and log are filled in here).
  explicit MicrophoneRun(MicrophoneSetup setup, std::function<std::optional<std::string>()> chosen = [] {
    return std::optional<std::string>();
  }) {
    setup.events = events_;
    setup.log = [this](std::string line) {
      std::lock_guard lock(mutex_);
      log_.push_back(std::move(line));
      changed_.notify_all();
    };
    if (!setup.chosen_microphone) setup.chosen_microphone = std::move(chosen);
    commands_ = std::make_shared<MicCommandChannel>();
    thread_ = std::thread([this, setup = std::move(setup)]() mutable {
      run_microphone_thread(std::move(setup), [this](MicEvent event) {
        std::lock_guard lock(mutex_);
        consumed_.push_back({std::move(event)});
        changed_.notify_all();
      }, commands_);
    });
  }

  ~MicrophoneRun() {
    commands_->close();
    thread_.join();
  }

  void send(MicCommand command) { commands_->send(std::move(command)); }
  const platform::sim::RecordingEventSink& events() const { return *events_; }

  std::vector<Consumed> consumed() const {
    std::lock_guard lock(mutex_);
    return consumed_;
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  bool logged(std::string_view line) const {
    const auto lines = log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Waits until the consumer has seen `count` events of kind T.
  template <class T>
  bool wait_consumed(std::size_t count, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return static_cast<std::size_t>(std::count_if(consumed_.begin(), consumed_.end(), [](const Consumed& c) {
               return std::holds_alternative<T>(c.event);
             })) >= count;
    });
  }
  bool wait_event(std::string_view name, std::size_t count = 1, std::chrono::milliseconds timeout = 5s) const {
    return events_->wait_until(
        [&](const auto& events) {
          return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                        [&](const auto& e) { return e.name == name; })) >= count;
        },
        timeout);
  }
  // The payload of the index-th event of that name, once it has come ("" if it does not).
  std::string payload(std::string_view name, std::size_t index = 0) const {
    if (!wait_event(name, index + 1)) return {};
    return events_->payloads(name).at(index);
  }
  bool wait_log(std::string_view line, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
  }
  template <class T>
  std::vector<T> consumed_of() const {
    std::vector<T> out;
    for (auto& c : consumed())
      if (auto* v = std::get_if<T>(&c.event)) out.push_back(*v);
    return out;
  }

 private:
  std::shared_ptr<platform::sim::RecordingEventSink> events_ = std::make_shared<platform::sim::RecordingEventSink>();
  MicCommands commands_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Consumed> consumed_;
  std::vector<std::string> log_;
  std::thread thread_;
};

}  // namespace qm::test
