// A program that pastes through a second connection of its own, as some
// toolkits read the clipboard: its window takes the keys on one X
// connection, and on Ctrl+V it asks for CLIPBOARD as UTF8_STRING with a
// window of a second connection it opens for that, then writes everything
// pasted so far to the output file.
//
//   qm_two_connection_reader <title> <output file>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <string>

namespace {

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
  std::string text;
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
  if (event.xselection.property != None) {
    Atom type = None;
    int bits = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &bits, &count,
                           &after, &data) == Success &&
        data && bits == 8)
      text.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
  }
  XCloseDisplay(display);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string output = argv[2];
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
  std::ofstream(output, std::ios::trunc).flush();
  std::string pasted;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      continue;
    }
    if (event.type != KeyPress || !(event.xkey.state & ControlMask)) continue;
    if (XLookupKeysym(&event.xkey, 0) != XK_v) continue;
    pasted += read_clipboard();
    std::ofstream(output, std::ios::trunc) << pasted;
  }
}
