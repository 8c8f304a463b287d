#include "runtime.hpp"
#include "runtime_asio.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "log.hpp"
#include "threads.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// How long a blocking thread waits for more work before it ends.
constexpr auto kBlockingKeepAlive = 10s;

// The blocking pool: a job waits for a thread only when `max_threads` are
// busy. Threads are started when every one is busy and end after a while
// without work, so work that waits on a slow server does not hold up the
// next job, and an idle program keeps no threads for it.
class BlockingPool {
 public:
  explicit BlockingPool(unsigned max_threads) : state_(std::make_shared<State>()) {
    state_->max_threads = std::max(max_threads, 1u);
  }

  // Drops the jobs not started; waits for those that run.
  ~BlockingPool() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->jobs.clear();
    state_->wake.notify_all();
    state_->ended.wait(lock, [&] { return state_->threads == 0; });
  }

  void post(std::function<void()> job) {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->jobs.push_back(std::move(job));
    // A thread counts as idle until it has woken and taken its job: each
    // job waiting needs an idle thread of its own.
    if (state_->idle >= state_->jobs.size()) {
      state_->wake.notify_one();
      return;
    }
    if (state_->threads >= state_->max_threads) return;  // the next free thread takes it
    // Each thread keeps the state alive until it has let go of the mutex.
    auto started = start_detached_thread("blocking", [state = state_] { run(*state); });
    if (started) ++state_->threads;
    else if (state_->threads == 0) log_message(fmt::format("[log] {}", started.error()));
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake, ended;
    std::deque<std::function<void()>> jobs;
    unsigned max_threads = 1, threads = 0, idle = 0;
    bool stopping = false;
  };

  static void run(State& state) {
    std::unique_lock lock(state.mutex);
    while (true) {
      ++state.idle;
      const bool woken = state.wake.wait_for(lock, kBlockingKeepAlive,
                                             [&] { return state.stopping || !state.jobs.empty(); });
      --state.idle;
      if (!woken || state.stopping) break;
      std::function<void()> job = std::move(state.jobs.front());
      state.jobs.pop_front();
      lock.unlock();
      run_guarded(job);
      job = nullptr;  // what the job holds is released before the thread waits again
      lock.lock();
    }
    --state.threads;
    state.ended.notify_all();
  }

  std::shared_ptr<State> state_;
};

class AsioRuntime final : public Runtime {
 public:
  AsioRuntime(unsigned worker_threads, unsigned blocking_threads)
      : work_(boost::asio::make_work_guard(io_)), blocking_(blocking_threads) {
    for (unsigned i = 0; i < worker_threads; ++i) {
      auto worker = start_thread(fmt::format("runtime-{}", i), [this] { io_.run(); });
      if (worker) workers_.push_back(std::move(*worker));
      else log_message(fmt::format("[log] {}", worker.error()));
    }
  }

  ~AsioRuntime() override {
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) worker.join();
  }

  void spawn(std::function<void()> task) override {
    boost::asio::post(io_, [task = std::move(task)] { run_guarded(task); });
  }

  void spawn_blocking(std::function<void()> work) override { blocking_.post(std::move(work)); }

  TimerHandle after(std::chrono::milliseconds delay, std::function<void()> task) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& error) {
      if (!error) run_guarded(task);
    });
    return TimerHandle([timer, this] { boost::asio::post(io_, [timer] { timer->cancel(); }); });
  }

  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace

boost::asio::io_context& runtime_io_context(Runtime& runtime) {
  return dynamic_cast<AsioRuntime&>(runtime).io();
}

Runtime& runtime() {
  // Never destroyed: detached threads may still post to it during exit.
  static Runtime* process_runtime = new AsioRuntime(2, kBlockingThreadLimit);
  return *process_runtime;
}

std::unique_ptr<Runtime> make_runtime(unsigned worker_threads, unsigned blocking_threads) {
  return std::make_unique<AsioRuntime>(worker_threads, blocking_threads);
}

}  // namespace qm
