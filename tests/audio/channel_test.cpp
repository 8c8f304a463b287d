/*
 * Checks Channel<int> against a fake clock: a timed receive that outlasts its deadline, then how
 * send, receive and close behave.
 */
#include "channel.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "platform/sim/fake_steady_clock.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, TimedReceiveWaitsForTheClockAndCloseKeepsWhatIsQueued) {
  Channel<int> channel;
  platform::sim::FakeSteadyClock clock;
  const auto deadline = clock.now() + 120s;

  // The fake clock moves only here, so receive_until blocks until this advance reaches the
  // deadline and then returns neither a value nor closed.
  std::thread mover([&] {
    std::this_thread::sleep_for(10ms);
    clock.advance(120s);
  });
  const auto timed_out = channel.receive_until(deadline, clock);
  mover.join();
  EXPECT_FALSE(timed_out.value);
  EXPECT_FALSE(timed_out.closed);

  EXPECT_TRUE(channel.send(1));
  EXPECT_TRUE(channel.send(2));
  EXPECT_EQ(channel.receive_until(deadline, clock).value, 1);  // a queued value comes even after the deadline
  channel.close();
  // After close, send refuses, but the queued 2 still comes; only then does receive give nullopt
  // and receive_until report closed.
  EXPECT_FALSE(channel.send(3));
  EXPECT_EQ(channel.receive(), 2);
  EXPECT_EQ(channel.receive(), std::nullopt);
  EXPECT_TRUE(channel.receive_until(clock.now() + 1s, clock).closed);
}

}  // namespace
}  // namespace qm
