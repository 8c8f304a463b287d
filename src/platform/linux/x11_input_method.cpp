#include "platform/linux/x11_input_method.hpp"

#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/linux/x11_delivery.hpp"

namespace qm::platform::x11 {
namespace {

// The input method that an XMODIFIERS value names: "ibus" for
// "@im=ibus"; empty for none.
std::string_view named_input_method(std::string_view modifiers) {
  constexpr std::string_view kKey = "@im=";
  const std::size_t at = modifiers.find(kKey);
  if (at == std::string_view::npos) return {};
  const std::string_view name = modifiers.substr(at + kKey.size());
  return name.substr(0, name.find('@'));
}

// The value of XMODIFIERS in the environment of process `pid`.
std::string modifiers_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string environment{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  constexpr std::string_view kVariable = "XMODIFIERS=";
  for (std::size_t start = 0; start < environment.size();) {
    const std::size_t end = std::min(environment.find('\0', start), environment.size());
    const std::string_view entry(environment.data() + start, end - start);
    if (entry.starts_with(kVariable)) return std::string(entry.substr(kVariable.size()));
    start = end + 1;
  }
  return {};
}

// The libraries of toolkits that look keys up as they read them, and GTK's
// module that hands them to an XIM server instead.
constexpr std::array<std::string_view, 5> kToolkits{"libgtk-3.so.0", "libgtk-x11-2.0.so.0", "libgtk-4.so.1",
                                                    "libQt5Gui.so.5", "libQt6Gui.so.6"};
constexpr std::string_view kGtkXimModule = "im-xim.so";

}  // namespace

unsigned long input_method_server(Display* display, std::uint32_t pid) {
  if (pid == 0) return None;
  const std::string name(named_input_method(modifiers_of(pid)));
  if (name.empty()) return None;
  // The server owns the selection of its name while it runs.
  const Atom selection = XInternAtom(display, ("@server=" + name).c_str(), True);
  const Window server = selection == None ? None : XGetSelectionOwner(display, selection);
  if (server == None) return None;
  return !process_has_mapped(pid, kToolkits) || process_has_mapped(pid, kGtkXimModule) ? server : None;
}

}  // namespace qm::platform::x11
