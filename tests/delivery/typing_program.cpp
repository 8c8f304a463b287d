// Types a text into the focused window, as the program's finishing does,
// and ends as the program does when a signal asks it to (or at Quit): for
// tests of a typing that the end of the program interrupts, or that a kill
// cuts off. The keyboard hooks watch the desktop meanwhile, and the end
// gives back what they changed, as in the program. Prints the insertion's
// outcome once typing is over, then waits for its end.
//
//   qm_typing_program <text>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "delivery.hpp"
#include "platform/input.hpp"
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
  std::shared_ptr<qm::platform::InputHooks> hooks = qm::platform::make_desktop_input_hooks();
  (*shell)->add_exit_wait([desktop](auto deadline) { qm::end_delivery(*desktop, deadline); });
  (*shell)->add_exit_wait([hooks](auto) { hooks->restore_desktop(); });
  const std::string text = argv[1];
  // The hooks are in place before the first key, as in the program.
  auto installed = std::make_shared<std::promise<void>>();
  (*shell)->run([&] {
    (void)qm::start_detached_thread("hotkey-hook", [hooks, installed] {
      const auto pass_on = [](const qm::platform::KeyRecord&) { return qm::platform::HookVerdict::pass_on; };
      const bool hooked = hooks->install_keyboard_hook(pass_on).has_value();
      installed->set_value();
      if (hooked) hooks->run_message_loop();
    });
    (void)qm::start_detached_thread("typing", [desktop, text, ready = installed->get_future().share()] {
      ready.wait();
      std::lock_guard lock(qm::delivery_lock());
      const qm::InsertOutcome outcome = qm::deliver_text(*desktop, text, true);
      std::printf("%s\n", qm::debug_form(outcome).c_str());
      std::fflush(stdout);
    });
  });
}
