// A program that pastes through a second connection of its own, as some
// toolkits read the clipboard: its window takes the keys on one X
// connection, and on Ctrl+V it asks for CLIPBOARD as UTF8_STRING with a
// window of a second connection it opens for that, then writes everything
// pasted so far to the output file.
//
// With "watch", another connection of its own reads the clipboard's text at
// every change of its owner, as a clipboard watcher inside a program does,
// asking with the time of the owner change as toolkits do; with "slow", it
// gets to that read only 400 ms after the change (a busy program); with
// "keep" as well, it then takes the clipboard back with what it read.
// With "no-paste", Ctrl+V does nothing.
//
//   qm_two_connection_reader <title> <output file> [watch] [slow] [keep] [no-paste]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <climits>
#include <fstream>
#include <optional>
#include <string>

#include "selection_helpers.hpp"

namespace {

// The UTF8_STRING in `property` of `window`, deleted once read; none when
// it holds no such text.
std::optional<std::string> take_text(Display* display, Window window, Atom property) {
  Atom type = None;
  int bits = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> text;
  if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &bits, &count,
                         &after, &data) == Success &&
      data && bits == 8)
    text.emplace(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  return text;
}

// The clipboard's text as UTF8_STRING, read on a connection of its own;
// empty when the owner gives none within a few seconds.
std::string read_clipboard() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return {};
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom property = XInternAtom(display, "QM_READER_PASTE", False);
  XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False), XInternAtom(display, "UTF8_STRING", False),
                    property, window, CurrentTime);
  XFlush(display);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  XEvent event;
  for (;;) {
    if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      XCloseDisplay(display);
      return {};
    }
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, 50);
  }
  std::string text;
  if (event.xselection.property != None) text = take_text(display, window, property).value_or("");
  XCloseDisplay(display);
  return text;
}

// Reads the clipboard's text at every change of its owner; keeping, owns
// the clipboard with it afterwards and serves it.
class ClipboardWatcher {
 public:
  ClipboardWatcher(bool keep, bool slow) : keep_(keep), slow_(slow), display_(XOpenDisplay(nullptr)) {
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    property_ = XInternAtom(display_, "QM_WATCHER_READ", False);
    const qm::test::OwnerChanges changes = qm::test::hear_owner_changes(display_, clipboard_);
    window_ = changes.window;
    fixes_base_ = changes.event_base;
  }

  int connection() const { return ConnectionNumber(display_); }

  void handle_events() {
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == fixes_base_ + XFixesSelectionNotify) {
        const auto& change = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
        if (change.owner == window_) continue;
        if (slow_) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        XConvertSelection(display_, clipboard_, utf8_, property_, window_, change.timestamp);
      } else if (event.type == SelectionNotify && event.xselection.property != None) {
        kept_ = take_text(display_, window_, property_);
        if (keep_ && kept_) XSetSelectionOwner(display_, clipboard_, window_, event.xselection.time);
      } else if (event.type == SelectionRequest) {
        serve(event.xselectionrequest);
      }
    }
    XFlush(display_);
  }

 private:
  void serve(const XSelectionRequestEvent& request) {
    Atom answer = None;
    if (kept_ && request.target == targets_) {
      const long list[] = {static_cast<long>(targets_), static_cast<long>(utf8_)};
      XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), 2);
      answer = request.property;
    } else if (kept_ && request.target == utf8_) {
      XChangeProperty(display_, request.requestor, request.property, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(kept_->data()), static_cast<int>(kept_->size()));
      answer = request.property;
    }
    qm::test::answer_request(display_, request, answer);
  }

  bool keep_;
  bool slow_;
  Display* display_;
  Window window_ = None;
  Atom clipboard_ = None, utf8_ = None, targets_ = None, property_ = None;
  int fixes_base_ = 0;
  std::optional<std::string> kept_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string output = argv[2];
  const auto given = [&](std::string_view flag) { return std::find(argv + 3, argv + argc, flag) != argv + argc; };
  const bool pastes = !given("no-paste");
  std::optional<ClipboardWatcher> watcher;
  if (given("watch")) watcher.emplace(given("keep"), given("slow"));
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 100, 400, 300, 0, 0, 0xffffff);
  XStoreName(display, window, argv[1]);
  XClassHint hint{const_cast<char*>("qm-two-connection-reader"), const_cast<char*>("TwoConnectionReader")};
  XSetClassHint(display, window, &hint);
  XWMHints wm_hints{};
  wm_hints.flags = InputHint;
  wm_hints.input = True;
  XSetWMHints(display, window, &wm_hints);
  XSelectInput(display, window, KeyPressMask);
  XMapWindow(display, window);
  XFlush(display);
  std::ofstream(output, std::ios::trunc).flush();
  std::string pasted;
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      }
      if (event.type != KeyPress || !(event.xkey.state & ControlMask) || !pastes) continue;
      if (XLookupKeysym(&event.xkey, 0) != XK_v) continue;
      pasted += read_clipboard();
      std::ofstream(output, std::ios::trunc) << pasted;
    }
    if (watcher) watcher->handle_events();
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {watcher ? watcher->connection() : -1, POLLIN, 0}};
    ::poll(fds, 2, -1);
  }
}
