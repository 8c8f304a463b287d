#pragma once
// The desktop on X11: focus from the window manager's _NET_ACTIVE_WINDOW
// (or the input focus when no window manager runs), the owning process from
// the X server (X-Resource), typing and shortcuts through XTest, and the
// CLIPBOARD selection.
//
// X11 has no elevation boundary. A program that runs as another user than
// ours counts as elevated: we neither type into it nor paste into it.
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "platform/desktop.hpp"
#include "platform/linux/x11_clipboard.hpp"

namespace qm::platform::x11 {

struct X11DeliveryOptions {
  std::string display_name;  // the DISPLAY variable when empty
  // For a program whose progress cannot be told (it answers no ping and
  // runs elsewhere or as another user): how long a new key binding gets
  // before keys that use it are pressed, and how long after its last press
  // a keycode may be bound to another character.
  std::chrono::milliseconds mapping_settle{10};
  std::chrono::milliseconds key_reuse_delay{150};
  // How long a program whose progress can be told gets to read the keys
  // typed so far before the keyboard map changes, and to read a change
  // before the keys that need it (a busy program can be seconds behind).
  // Typing stops, saying so, when it has not by then.
  std::chrono::milliseconds catch_up_limit{10000};
  ClipboardLimits clipboard;
};

std::expected<std::unique_ptr<Desktop>, std::string> open_x11_delivery_desktop(X11DeliveryOptions options = {});

// The program file of a process: /proc/<pid>/exe, or for a script run by
// an interpreter (python3, perl, sh...) the script named on its command line.
std::optional<std::string> process_program_path(std::uint32_t pid);

// Whether the process has a file named `file_name` mapped (/proc/<pid>/maps),
// or one of `file_names`.
bool process_has_mapped(std::uint32_t pid, std::string_view file_name);
bool process_has_mapped(std::uint32_t pid, std::span<const std::string_view> file_names);

}  // namespace qm::platform::x11
