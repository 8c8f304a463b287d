#pragma once
// The controller's neighbours for tests that run the real key, microphone
// and sessions: no account, no pill, an empty vocabulary, and a finishing
// step that keeps each result and marks its place among the events.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "dictation.hpp"
#include "platform/sim/recording_events.hpp"

namespace qm::test {

struct Neighbours final : AccessTokenSource, PillWindow, DictationVocabulary, DictationFinishing {
  explicit Neighbours(std::shared_ptr<platform::sim::RecordingEventSink> sink) : events(std::move(sink)) {}

  std::optional<std::string> valid_access_token() override { return std::nullopt; }
  void show_pill(std::uint64_t) override {}
  void hide_pill(std::uint64_t) override {}
  std::vector<std::string> hotwords() override { return {}; }
  std::string apply(std::string_view text) override { return std::string(text); }
  void dictation_started(bool) override {}
  void finish_dictation(DictationResult result, bool, bool) override {
    events->emit("finishing", "{}");
    std::lock_guard lock(mutex);
    results.push_back(std::move(result));
    changed.notify_all();
  }

  std::vector<DictationResult> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return results.size() >= count; });
    return results;
  }

  // The services of one controller with these neighbours.
  static void fill(DictationServices& services, const std::shared_ptr<Neighbours>& neighbours) {
    services.events = neighbours->events;
    services.accounts = neighbours;
    services.pill = neighbours;
    services.vocabulary = neighbours;
    services.finishing = neighbours;
  }

  std::shared_ptr<platform::sim::RecordingEventSink> events;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<DictationResult> results;
};

}  // namespace qm::test
