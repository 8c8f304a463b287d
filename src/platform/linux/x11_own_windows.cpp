/*
 * Keeps the pill window's id in an atomic and a GTK keyboard check behind a mutex, for callers on
 * any thread.
 */
#include "platform/linux/x11_own_windows.hpp"

#include <atomic>
#include <mutex>

namespace qm::platform::x11 {
namespace {

std::atomic<unsigned long> pill{0};
std::mutex check_mutex;
GtkKeyboardCheck gtk_check;

}  // namespace

void set_pill_window(unsigned long window) { pill.store(window); }

unsigned long pill_window() { return pill.load(); }

void set_gtk_keyboard_check(GtkKeyboardCheck check) {
  std::lock_guard lock(check_mutex);
  gtk_check = std::move(check);
}

std::optional<bool> gtk_connection_holds_keyboard(std::chrono::milliseconds limit) {
  GtkKeyboardCheck check;
  {
    std::lock_guard lock(check_mutex);
    check = gtk_check;
  }
  return check ? check(limit) : std::nullopt;
}

}  // namespace qm::platform::x11
