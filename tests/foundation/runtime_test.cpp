// The runtime's blocking pool: work that waits long (a stalled server) holds
// up neither the next blocking job nor the timers, up to the pool's limit.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "runtime.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Jobs that note that they run and then wait until the test lets them end.
class HeldJobs {
 public:
  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++running_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      ++ended_;
      changed_.notify_all();
    };
  }
  // Lets the jobs end and waits until they have.
  bool release_and_wait(int count, std::chrono::milliseconds limit = 10s) {
    release();
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_ >= count; });
  }
  bool wait_until_running(int count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return running_ >= count; });
  }
  int running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  int ended_ = 0;
  bool released_ = false;
};

// Two stalled downloads, two sign-ins waiting for their service and more:
// the next page command still gets a thread, and timers still fire.
TEST(Runtime, StalledBlockingWorkHoldsUpNeitherOtherBlockingWorkNorTimers) {
  HeldJobs held;
  for (int i = 0; i < 8; ++i) runtime().spawn_blocking(held.job());
  EXPECT_TRUE(held.wait_until_running(8)) << "each job has a thread of its own";
  std::promise<void> fired;
  runtime().after(10ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(held.release_and_wait(8));
}

// Jobs posted in a burst while threads are idle: the idle threads have not
// woken yet when the next job comes, and each job still gets a thread.
TEST(Runtime, ABurstOfJobsGetsAThreadEachEvenWhileThreadsAreIdle) {
  auto runtime = make_runtime(1, 64);
  HeldJobs warm_up;
  for (int i = 0; i < 4; ++i) runtime->spawn_blocking(warm_up.job());
  ASSERT_TRUE(warm_up.wait_until_running(4));
  ASSERT_TRUE(warm_up.release_and_wait(4));  // four threads idle now

  HeldJobs held;
  for (int i = 0; i < 8; ++i) runtime->spawn_blocking(held.job());
  EXPECT_TRUE(held.wait_until_running(8)) << held.running() << " of 8 jobs got a thread";
  EXPECT_TRUE(held.release_and_wait(8));
}

TEST(Runtime, BeyondItsLimitABlockingJobWaitsForAFreeThread) {
  HeldJobs held;
  {
    auto runtime = make_runtime(1, 2);
    for (int i = 0; i < 2; ++i) runtime->spawn_blocking(held.job());
    ASSERT_TRUE(held.wait_until_running(2));
    std::promise<void> third;
    runtime->spawn_blocking([&] { third.set_value(); });
    auto ran = third.get_future();
    EXPECT_EQ(ran.wait_for(100ms), std::future_status::timeout);
    held.release();
    EXPECT_EQ(ran.wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(held.running(), 2);
}

}  // namespace
}  // namespace qm
