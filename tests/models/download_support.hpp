#pragma once
// The stand-in model server's scenarios and the bytes it generates, for the
// download tests.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/standin.hpp"

namespace qm::test {

// The error sentence of an outcome, or "(succeeded)".
template <class T>
std::string error_of(const std::expected<T, std::string>& outcome) {
  return outcome ? "(succeeded)" : outcome.error();
}

// The stand-in's generated file of `size` bytes ("bytes-<size>").
inline std::string generated_bytes(std::size_t size, std::size_t from = 0) {
  std::string bytes;
  bytes.reserve(size - from);
  for (std::size_t i = from; i < size; ++i) bytes += static_cast<char>(((i * 131) ^ (i >> 7)) & 0xff);
  return bytes;
}

// The base address of a scenario: mode and file set (see endpoints/models.mjs).
inline std::string scenario_url(const StandIn& standin, const std::string& mode, const std::string& files) {
  return standin.url("http", "127.0.0.1", "/scenario/" + mode + "/" + files);
}

// The Range headers of the file requests logged after the first `skip`
// log entries, in order ("" for none).
inline std::vector<std::string> blob_ranges(const StandIn& standin, std::size_t skip = 0) {
  std::vector<std::string> ranges;
  const auto log = standin.log();
  for (std::size_t i = skip; i < log.size(); ++i)
    if (log_field(log[i], "endpoint") == "/blobs") ranges.push_back(log_field(log[i], "range"));
  return ranges;
}

// Records the waits between attempts and resumes at once, or keeps the
// resumption for the test to call.
class RecordedWaits {
 public:
  void operator()(std::chrono::seconds wait, std::function<void()> resume) {
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(static_cast<int>(wait.count()));
      if (hold) {
        held = std::move(resume);
        return;
      }
    }
    resume();
  }
  std::vector<int> seconds() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  // Set hold to keep the next resumption in `held` instead of calling it.
  bool hold = false;
  std::function<void()> held;

 private:
  mutable std::mutex mutex_;
  std::vector<int> waits_;
};

}  // namespace qm::test
