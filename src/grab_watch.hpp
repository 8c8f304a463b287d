#pragma once
// Another program holding the whole keyboard, and whether it is a screen
// locker. X11 screen lockers that tell nobody take the keyboard with a grab
// for as long as the screen is locked, behind a window that covers every
// monitor (i3lock, xscreensaver) or behind nothing at all (xtrlock). A
// program's menu, the window manager's window switcher, a drag or a
// shortcut take it too, but then something of theirs shows above the
// windows (the menu, the switcher) or the user holds a key or a button down.
// While there is something a locker must not get (a dictation, an open
// microphone, a text waiting to be inserted) the key's hooks probe at a
// steady pace, and a grab that looks like a locker's at every probe for
// kGrabLockAfter is a lock. Pure: each probe comes in with what it saw and
// the time it was made.
#include <chrono>
#include <cstdint>
#include <optional>

namespace qm {

// How often the hooks probe while watching.
inline constexpr std::chrono::milliseconds kGrabProbeInterval{250};
// How long a grab looks like a locker's before it counts as one: longer
// than a menu takes to show once it has the keyboard, and short enough that
// a lock is noticed within a second.
inline constexpr std::chrono::milliseconds kGrabLockAfter{500};
// A grab that begins just after a probe is first seen by the next one.
static_assert(kGrabProbeInterval + kGrabLockAfter + kGrabProbeInterval <= std::chrono::seconds(1),
              "a lock is noticed within a second");

// What one probe saw.
struct GrabSight {
  bool held = false;     // another program holds the whole keyboard
  bool covered = false;  // a window of another program covers every monitor, above all others
  // The user works with whatever holds the keyboard: a menu or a switcher
  // shows above the windows, or a key or mouse button is down.
  bool busy = false;
  bool operator==(const GrabSight&) const = default;
};

// Why the hooks watch.
enum class WatchReason : std::uint8_t { dictation, microphone, insertion };

class GrabWatch {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // A reason to watch begins or ends.
  void set_reason(WatchReason reason, bool on);
  // Whether probes are wanted: while a reason holds, and while a locker's
  // grab lasts (its end must be seen).
  bool watching() const { return reasons_ != 0 || locked_; }

  // What one probe found at `now`. True once per grab, while watching, at
  // the first probe that finds it has looked like a locker's for
  // kGrabLockAfter, every probe between seeing it so: held, and either
  // covering the screen or with nothing shown and nothing held down.
  bool on_probe(const GrabSight& sight, time_point now);
  // The grab under way was found to be a locker's; until a probe finds the
  // keyboard free.
  bool locked() const { return locked_; }

 private:
  void forget_grab();

  std::uint8_t reasons_ = 0;
  std::optional<time_point> locker_like_since_;
  bool locked_ = false;
};

}  // namespace qm
