// Types a text into the focused window, as the program's finishing does,
// and ends as the program does when a signal asks it to (or at Quit): for
// tests of a typing that the end of the program interrupts, or that a kill
// cuts off. Prints the insertion's outcome once typing is over, then waits
// for its end.
//
//   qm_typing_program <text>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "delivery.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/x11_delivery.hpp"
#include "threads.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto shell = qm::platform::gtk::GtkShell::open({});
  if (!shell) return 3;
  auto opened = qm::platform::x11::open_x11_delivery_desktop();
  if (!opened) return 4;
  std::shared_ptr<qm::platform::Desktop> desktop = std::move(*opened);
  (*shell)->add_exit_wait([desktop](auto deadline) { qm::end_delivery(*desktop, deadline); });
  const std::string text = argv[1];
  (*shell)->run([&] {
    (void)qm::start_detached_thread("typing", [desktop, text] {
      std::lock_guard lock(qm::delivery_lock());
      const qm::InsertOutcome outcome = qm::deliver_text(*desktop, text, true);
      std::printf("%s\n", qm::debug_form(outcome).c_str());
      std::fflush(stdout);
    });
  });
}
