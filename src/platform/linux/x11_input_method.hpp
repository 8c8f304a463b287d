#pragma once
// Programs that read their keys through an X input method (XIM: ibus or
// fcitx serving xterm, urxvt, Tk, or GTK's XIM module): such a program hands
// each key the server sends it on to the input method's server, and looks
// it up in the keyboard map only once that server hands it back. Until
// then the key is in the input method's hands, which neither the program's
// answer to a ping (GTK answers one as it reads it, before it handles the
// keys read with it) nor its own quiet tells.
#include <cstdint>

typedef struct _XDisplay Display;

namespace qm::platform::x11 {

// The window of the input method server that the program of process `pid`
// hands its keys to: the one its XMODIFIERS names ("@im=ibus"), where that
// server runs. 0 where it names none, or none of that name runs (Xlib then
// reads keys itself), or its environment cannot be read; and for a
// program of a toolkit that looks keys up as they come and hands the
// result to its own input method modules (GTK but for its XIM module, Qt).
unsigned long input_method_server(Display* display, std::uint32_t pid);

}  // namespace qm::platform::x11
