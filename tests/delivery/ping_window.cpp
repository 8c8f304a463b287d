// A bare Xlib window for typing tests: it takes the window manager's ping
// and answers each one as it comes to it, and writes its whole text to a
// file after every key. Told so, once it has a number of characters it
// stops reading its events when the next key comes (a program that hangs)
// or ends there (one that is killed). With "im" it reads its keys through
// the input method that XMODIFIERS names, as xterm does, and with
// "im no-ping" it takes no pings either.
//
//   qm_ping_window <output file> [stop|end <characters> | im [no-ping]]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

void save(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  if (FILE* f = std::fopen(temporary.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(temporary.c_str(), path.c_str());
  }
}

std::size_t characters(const std::string& utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) return 2;
  const std::string path = argv[1];
  const std::string_view mode = argc > 2 ? argv[2] : "";
  const bool input_method = mode == "im";
  const bool pings = !(input_method && argc == 4 && std::string_view(argv[3]) == "no-ping");
  const std::size_t limit = argc == 4 && !input_method ? std::stoul(argv[3]) : 0;
  std::setlocale(LC_ALL, "C.UTF-8");
  XSetLocaleModifiers(input_method ? "" : "@im=none");
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 3;
  const Window root = DefaultRootWindow(display);
  const Window window = XCreateSimpleWindow(display, root, 0, 0, 400, 300, 0, 0, 0xFFFFFF);
  Atom protocols[] = {XInternAtom(display, "WM_DELETE_WINDOW", False), XInternAtom(display, "_NET_WM_PING", False)};
  XSetWMProtocols(display, window, protocols, pings ? 2 : 1);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(display, window, &hints);
  XStoreName(display, window, "Pings");
  XIM im = XOpenIM(display, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                          XNFocusWindow, window, nullptr)
              : nullptr;
  if (!ic) return 4;
  // The events that the input method asks for as well.
  long filtered = 0;
  XGetICValues(ic, XNFilterEvents, &filtered, nullptr);
  XSelectInput(display, window, KeyPressMask | FocusChangeMask | filtered);
  XMapWindow(display, window);
  std::string text;
  save(path, text);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (XFilterEvent(&event, None)) continue;
    if (event.type == FocusIn) XSetICFocus(ic);
    if (event.type == FocusOut) XUnsetICFocus(ic);
    if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == protocols[1]) {
      event.xclient.window = root;
      XSendEvent(display, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
      XFlush(display);
    } else if (event.type == KeyPress) {
      if (limit > 0 && characters(text) >= limit) {
        if (mode == "end") _exit(0);
        for (;;) pause();
      }
      char buffer[64];
      KeySym symbol = NoSymbol;
      Status status = 0;
      const int length = Xutf8LookupString(ic, &event.xkey, buffer, sizeof buffer, &symbol, &status);
      if (symbol == XK_Return) text += '\n';
      else if (status == XLookupChars || status == XLookupBoth) text.append(buffer, static_cast<std::size_t>(length));
      save(path, text);
    }
  }
}
