// The window manager's ping on a real X11 desktop: a GTK window answers
// once it has handled its events; an answer that comes late still counts,
// for its ping and every earlier one.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/linux/x11_delivery.hpp"
#include "x11_support.hpp"
// Xlib's macros (None, Bool) would clash with GoogleTest's names.
#include "platform/linux/x11_ping.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using platform::x11::X11Ping;

enum class Answer { never, as_substructure_notice, as_structure_notice };

// A bare window of a program of our own, taking pings or not, and answering
// them the way the toolkits do (or not at all).
class PingedWindow {
 public:
  PingedWindow(bool takes_pings, Answer answer, std::chrono::milliseconds delay = {})
      : display_(XOpenDisplay(nullptr)), answer_(answer), delay_(delay) {
    const Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 100, 100, 0, 0, 0);
    Atom ping = XInternAtom(display_, "_NET_WM_PING", False);
    if (takes_pings) XSetWMProtocols(display_, window_, &ping, 1);
    XSync(display_, False);
    if (answer_ != Answer::never) listener_ = std::thread([this] { answer_pings(); });
  }
  ~PingedWindow() {
    stopping_ = true;
    if (listener_.joinable()) listener_.join();
    XCloseDisplay(display_);
  }
  Window window() const { return window_; }
  int answered() const { return answered_; }

 private:
  void answer_pings() {
    const Window root = DefaultRootWindow(display_);
    while (!stopping_) {
      pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&descriptor, 1, 20);
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != ClientMessage) continue;
        std::this_thread::sleep_for(delay_);  // busy with what came before
        event.xclient.window = root;
        const long mask = answer_ == Answer::as_structure_notice ? StructureNotifyMask | SubstructureRedirectMask
                                                                 : SubstructureNotifyMask | SubstructureRedirectMask;
        // Counted before it is sent: the pinger may look as soon as it has the answer.
        ++answered_;
        XSendEvent(display_, root, False, mask, &event);
        XFlush(display_);
      }
    }
  }

  Display* display_;
  Answer answer_;
  std::chrono::milliseconds delay_;
  Window window_ = None;
  std::thread listener_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> answered_ = 0;
};

TEST(X11Ping, AnswersFromEitherToolkitsWayCount) {
  auto ping = X11Ping::open("");
  ASSERT_TRUE(ping);
  for (Answer answer : {Answer::as_substructure_notice, Answer::as_structure_notice}) {
    PingedWindow window(true, answer);
    EXPECT_TRUE(ping->caught_up(window.window(), 5s));
    EXPECT_TRUE(ping->caught_up(window.window(), 5s)) << "each ping waits for its own answer";
    EXPECT_EQ(window.answered(), 2);
  }
}

TEST(X11Ping, AGtkWindowAnswers) {
  auto opened = platform::x11::open_x11_delivery_desktop();
  ASSERT_TRUE(opened) << opened.error();
  test::TextWindow text(**opened);
  ASSERT_TRUE(text.focused());
  auto ping = X11Ping::open("");
  EXPECT_TRUE(ping->caught_up((*opened)->foreground_window(), 5s));
}

TEST(X11Ping, ProgramsThatDoNotTakePingsAreNotAsked) {
  auto ping = X11Ping::open("");
  PingedWindow no_protocol(false, Answer::as_substructure_notice);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ping->send(no_protocol.window()), std::nullopt);
  EXPECT_FALSE(ping->caught_up(no_protocol.window(), 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(no_protocol.answered(), 0);
  EXPECT_EQ(ping->send(None), std::nullopt);
}

TEST(X11Ping, ALateAnswerCountsForItsPingAndTheEarlierOnes) {
  auto ping = X11Ping::open("");
  PingedWindow slow(true, Answer::as_structure_notice, 600ms);
  const auto first = ping->send(slow.window());
  ASSERT_TRUE(first);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ping->answered(slow.window(), *first, 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  const auto second = ping->send(slow.window());
  ASSERT_TRUE(second);
  EXPECT_TRUE(ping->answered(slow.window(), *second, 5s));
  EXPECT_TRUE(ping->answered(slow.window(), *first, 0ms));

  PingedWindow silent(true, Answer::never);
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ping->caught_up(silent.window(), 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

// A program that ends and one started after it may have windows of the
// same id: a ping that the first left unanswered says nothing of the
// second, and is not waited for once the first window is gone.
TEST(X11Ping, APingToAWindowThatIsGoneIsNotTakenForItsSuccessors) {
  auto ping = X11Ping::open("");
  auto silent = std::make_unique<PingedWindow>(true, Answer::never);
  const Window window = silent->window();
  const auto unanswered = ping->send(window);
  ASSERT_TRUE(unanswered);
  EXPECT_FALSE(ping->went_away(window, *unanswered));
  silent.reset();
  PingedWindow next(true, Answer::as_substructure_notice);
  ASSERT_EQ(next.window(), window) << "the server gave the new program's window another id";
  EXPECT_TRUE(ping->went_away(window, *unanswered));
  EXPECT_FALSE(ping->answered(window, *unanswered, 1h)) << "not waited for";
  const auto answered = ping->send(window);
  ASSERT_TRUE(answered);
  EXPECT_FALSE(ping->went_away(window, *answered));
  EXPECT_TRUE(ping->answered(window, *answered, 20s));
}

}  // namespace
}  // namespace qm
