// The streaming session's own cost against the local stand-in server on
// loopback: CPU per 50 ms audio frame (serialising, queueing and sending;
// target under 50 us), in a burst and paced as a take sends them, and the
// time from Finish to Done when the server answers at once (target under
// 5 ms).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "stream.hpp"
#include "support/standin.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// What a benchmark needs to hear from a session: "ready", the latest live
// text, and when Done came.
class Watch {
 public:
  qm::StreamSink sink() {
    return [this](qm::StreamEvent event) {
      std::lock_guard lock(mutex_);
      if (std::holds_alternative<qm::StreamReady>(event)) ready_ = true;
      if (auto* partial = std::get_if<qm::StreamPartial>(&event)) live_text_ = partial->text;
      if (std::holds_alternative<qm::StreamDone>(event)) done_at_ = Clock::now();
      if (std::holds_alternative<qm::StreamCancelled>(event)) cancelled_ = true;
      changed_.notify_all();
    };
  }
  bool wait_ready() { return wait([&] { return ready_; }); }
  bool wait_live_text(const std::string& text) { return wait([&] { return live_text_ == text; }); }
  std::optional<Clock::time_point> wait_done() {
    if (!wait([&] { return done_at_.has_value(); })) return std::nullopt;
    return done_at_;
  }
  bool wait_cancelled() { return wait([&] { return cancelled_; }); }

 private:
  template <class Predicate>
  bool wait(Predicate predicate) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), predicate);
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool cancelled_ = false;
  std::string live_text_;
  std::optional<Clock::time_point> done_at_;
};

qm::test::StandIn& server() {
  static qm::test::StandIn instance;
  return instance;
}

qm::StreamConfig config_for(const std::string& scenario) {
  qm::StreamConfig config;
  config.url = server().stream_url(scenario);
  return config;
}

// The server answers every 100 frames with their count, so each iteration
// ends when all of its frames have reached the server.
void BM_AudioFrames(benchmark::State& state) {
  constexpr int kFramesPerRound = 100;
  Watch watch;
  const auto sender = qm::spawn_stream_session(config_for("count&every=100"), {"Quillmarsh"}, watch.sink());
  if (!watch.wait_ready()) return state.SkipWithError("the stand-in did not answer");
  const std::vector<std::int16_t> block(800, 1234);
  std::int64_t frames = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFramesPerRound; ++i) qm::send_stream_audio(sender, block);
    frames += kFramesPerRound;
    if (!watch.wait_live_text(std::to_string(frames))) return state.SkipWithError("frames went missing");
  }
  state.counters["per_frame"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  sender.send(qm::StreamCancel{});
  watch.wait_cancelled();
}
BENCHMARK(BM_AudioFrames)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The whole path of one frame as a take sends it, paced rather than in a
// burst, so that every frame pays its own wake-ups: the command queue, the
// strand, Beast's masked write and the socket, with a partial from the
// server every 10 frames. The counter is the process's CPU per frame without
// what this thread spends pacing (target under 50 us).
double cpu_seconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Calls `send` `count` times, one every `spacing`; gives this thread's CPU
// spent in waiting between them.
template <class Send>
double paced_round(int count, std::chrono::microseconds spacing, Send send) {
  double pacing = 0;
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    next += spacing;
    const double before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    std::this_thread::sleep_until(next);
    pacing += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before;
    send();
  }
  return pacing;
}

void BM_PacedAudioFrames(benchmark::State& state) {
  constexpr int kFramesPerRound = 50;
  const auto spacing = std::chrono::microseconds(state.range(0));
  Watch watch;
  const auto sender = qm::spawn_stream_session(config_for("count&every=10"), {"Quillmarsh"}, watch.sink());
  if (!watch.wait_ready()) return state.SkipWithError("the stand-in did not answer");
  const std::vector<std::int16_t> block(800, 1234);
  std::int64_t frames = 0;
  double pacing = 0;
  const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    pacing += paced_round(kFramesPerRound, spacing, [&] { qm::send_stream_audio(sender, block); });
    frames += kFramesPerRound;
    const double before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    if (!watch.wait_live_text(std::to_string(frames))) return state.SkipWithError("frames went missing");
    pacing += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before;
  }
  const double spent = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start - pacing;
  state.counters["cpu_per_frame_us"] = spent / static_cast<double>(frames) * 1e6;
  sender.send(qm::StreamCancel{});
  watch.wait_cancelled();
}
BENCHMARK(BM_PacedAudioFrames)->Arg(2000)->Arg(50000)->Iterations(4)->Unit(benchmark::kMillisecond);

// The machine's own floor under the figure above: the least a paced frame
// can cost, one thread waking another through an eventfd and one 1,606-byte
// send on a loopback TCP connection, and nothing else. The receiving
// thread's CPU is left out, as the server's is above.
void BM_PacedWakeAndSendFloor(benchmark::State& state) {
  constexpr int kFramesPerRound = 50;
  const auto spacing = std::chrono::microseconds(state.range(0));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return state.SkipWithError("no loopback connection");
  const int receiver = ::accept(listener, nullptr, nullptr);
  const int one = 1;
  ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int wake = ::eventfd(0, EFD_CLOEXEC);

  std::atomic<double> receiving{0};
  std::thread reader([&] {
    char buffer[65536];
    while (::recv(receiver, buffer, sizeof buffer, 0) > 0) {
    }
    receiving = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  });
  std::int64_t frames = 0;
  std::thread io([&] {
    const std::string frame(1606, 'x');
    for (std::uint64_t count = 0; ::read(wake, &count, sizeof count) == sizeof count && count < 1000;) {
      for (std::uint64_t i = 0; i < count; ++i) (void)!::send(sender, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
  });
  double pacing = 0;
  const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    pacing += paced_round(kFramesPerRound, spacing, [&] {
      const std::uint64_t frame = 1;
      (void)!::write(wake, &frame, sizeof frame);
    });
    frames += kFramesPerRound;
  }
  const std::uint64_t stop = 1000;
  (void)!::write(wake, &stop, sizeof stop);
  io.join();
  ::shutdown(sender, SHUT_WR);
  reader.join();
  const double spent = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start - pacing - receiving;
  state.counters["cpu_per_frame_us"] = spent / static_cast<double>(frames) * 1e6;
  for (int fd : {listener, sender, receiver, wake}) ::close(fd);
}
BENCHMARK(BM_PacedWakeAndSendFloor)->Arg(2000)->Arg(50000)->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_FinishToDone(benchmark::State& state) {
  for (auto _ : state) {
    Watch watch;
    const auto sender = qm::spawn_stream_session(config_for("normal"), {}, watch.sink());
    if (!watch.wait_ready()) return state.SkipWithError("the stand-in did not answer");
    qm::send_stream_audio(sender, std::vector<std::int16_t>(800, 1));
    const auto finished = Clock::now();
    sender.send(qm::StreamFinish{});
    const auto done = watch.wait_done();
    if (!done) return state.SkipWithError("no Done");
    state.SetIterationTime(std::chrono::duration<double>(*done - finished).count());
  }
}
BENCHMARK(BM_FinishToDone)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
