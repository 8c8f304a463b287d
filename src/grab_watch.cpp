/*
 * GrabWatch's reasons form a bitmask indexed by WatchReason. Probes move a grab from first
 * locker-like sighting, timed from then, to locked, which lasts until a probe finds the keyboard
 * free or watching stops.
 */
#include "grab_watch.hpp"

namespace qm {

void GrabWatch::set_reason(WatchReason reason, bool on) {
  const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(reason));
  reasons_ = on ? reasons_ | bit : reasons_ & ~bit;
  // Without probes nothing says the grab went on meanwhile.
  if (!watching()) forget_grab();
}

void GrabWatch::forget_grab() {
  locker_like_since_.reset();
  locked_ = false;
}

bool GrabWatch::on_probe(const GrabSight& sight, time_point now) {
  if (!watching() || !sight.held) {
    forget_grab();
    return false;
  }
  if (locked_) return false;
  // A grab that is uncovered while the user is busy resets the timer, so kGrabLockAfter must pass
  // again from a later probe.
  if (!sight.covered && sight.busy) {
    locker_like_since_.reset();
    return false;
  }
  if (!locker_like_since_) locker_like_since_ = now;
  if (now - *locker_like_since_ < kGrabLockAfter) return false;
  locked_ = true;
  return true;
}

}  // namespace qm
