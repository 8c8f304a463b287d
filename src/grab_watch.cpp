#include "grab_watch.hpp"

namespace qm {

void GrabWatch::set_dictation_running(bool running) {
  running_ = running;
  held_since_.reset();
  reported_ = false;
}

bool GrabWatch::on_probe(bool held_elsewhere, time_point now) {
  if (!running_ || !held_elsewhere) {
    held_since_.reset();
    reported_ = false;
    return false;
  }
  if (!held_since_) held_since_ = now;
  if (reported_ || now - *held_since_ < kGrabLockAfter) return false;
  reported_ = true;
  return true;
}

}  // namespace qm
