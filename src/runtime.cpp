#include "runtime.hpp"
#include "runtime_asio.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <thread>
#include <vector>

#include "log.hpp"
#include "threads.hpp"

namespace qm {
namespace {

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
    blocking_.stop();
    blocking_.join();
  }

  void spawn(std::function<void()> task) override {
    boost::asio::post(io_, [task = std::move(task)] { run_guarded(task); });
  }

  void spawn_blocking(std::function<void()> work) override {
    boost::asio::post(blocking_, [work = std::move(work)] { run_guarded(work); });
  }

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
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace

boost::asio::io_context& runtime_io_context(Runtime& runtime) {
  return dynamic_cast<AsioRuntime&>(runtime).io();
}

Runtime& runtime() {
  // Never destroyed: detached threads may still post to it during exit.
  static Runtime* process_runtime = new AsioRuntime(2, 4);
  return *process_runtime;
}

std::unique_ptr<Runtime> make_runtime(unsigned worker_threads, unsigned blocking_threads) {
  return std::make_unique<AsioRuntime>(worker_threads, blocking_threads);
}

}  // namespace qm
