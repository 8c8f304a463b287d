#pragma once
// Whether the user's session is locked: a lock screen or a screen saver
// holds the desktop. Dictation is off while it is.
#include <functional>
#include <memory>

namespace qm::platform {

class SessionLockWatch {
 public:
  virtual ~SessionLockWatch() = default;
  // Calls `changed` once with the state as first known and then at every
  // change, on a thread of the watch's own. Called once; the watch runs
  // until the process ends.
  virtual void start(std::function<void(bool locked)> changed) = 0;
};

// The desktop's own: the session's lock hint from logind on the system bus,
// and the screen saver's state (org.freedesktop.ScreenSaver,
// org.gnome.ScreenSaver) on the session bus, watched by their signals.
// Either bus or service may be missing; what is missing counts as unlocked.
std::shared_ptr<SessionLockWatch> make_desktop_session_lock_watch();

}  // namespace qm::platform
