#pragma once
// Another program holding the whole keyboard while a dictation runs. X11
// screen lockers that tell nobody (i3lock, xtrlock) take the keyboard with a
// grab for as long as the screen is locked; a shortcut of the window manager
// or a media key takes it only while its key is down. While a dictation runs
// the key's hooks probe for such a grab at a steady pace, and a grab that
// every probe has seen for kGrabLockAfter is a lock. Pure: each probe comes
// in with the time it was made.
#include <chrono>
#include <optional>

namespace qm {

// How often the hooks probe while a dictation runs.
inline constexpr std::chrono::milliseconds kGrabProbeInterval{250};
// How long a grab lasts before it counts as a lock: longer than a shortcut
// is held, and short enough that a lock is noticed within a second.
inline constexpr std::chrono::milliseconds kGrabLockAfter{500};
// A grab that begins just after a probe is first seen by the next one.
static_assert(kGrabProbeInterval + kGrabLockAfter + kGrabProbeInterval <= std::chrono::seconds(1),
              "a lock is noticed within a second");

class GrabWatch {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // A dictation started or ended; each dictation is watched afresh.
  void set_dictation_running(bool running);
  bool dictation_running() const { return running_; }

  // What one probe found at `now`. True once per grab, while a dictation
  // runs, at the first probe that finds it held kGrabLockAfter after the
  // first that saw it, with every probe between seeing it too.
  bool on_probe(bool held_elsewhere, time_point now);

 private:
  bool running_ = false;
  std::optional<time_point> held_since_;
  bool reported_ = false;
};

}  // namespace qm
