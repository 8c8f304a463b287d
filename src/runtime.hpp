#pragma once
// The asynchronous runtime: a few worker threads that run tasks and timers,
// and a separate pool for blocking work (model loading, file and clipboard
// work, requests that may wait on a server) so that it never holds up
// timers. Work on a worker returns quickly; a wait is a timer, not a sleep.
// The pool grows with its load up to a limit, so one slow job does not hold
// up the next. Everything it runs is guarded: a failing task writes a crash
// report and the runtime carries on.
#include <chrono>
#include <functional>
#include <memory>

namespace qm {

// Cancels its timer when cancel() is called; dropping it does not.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  void cancel() {
    if (cancel_) cancel_();
    cancel_ = nullptr;
  }

 private:
  std::function<void()> cancel_;
};

// The most threads the process's blocking pool runs at once.
inline constexpr unsigned kBlockingThreadLimit = 64;

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Runs `task` on a runtime thread.
  virtual void spawn(std::function<void()> task) = 0;
  // Runs `work` on the blocking pool: on a thread of its own unless the
  // pool's limit of threads is busy.
  virtual void spawn_blocking(std::function<void()> work) = 0;
  // Runs `task` on a runtime thread once `delay` has passed.
  virtual TimerHandle after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// The process-wide runtime, started on first use and never stopped.
Runtime& runtime();

// A runtime of its own, for tests that want to wait for it to drain; its
// pool runs at most `blocking_threads` jobs at once.
std::unique_ptr<Runtime> make_runtime(unsigned worker_threads, unsigned blocking_threads);

}  // namespace qm
