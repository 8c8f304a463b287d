#pragma once
// The tray icon on Linux: a StatusNotifierItem on the session bus with its
// menu exported over com.canonical.dbusmenu, and an XEmbed icon
// (freedesktop system tray) whenever no StatusNotifier host is there. A
// desktop with neither shows no icon; the program runs on regardless, told
// whether an icon shows as trays come and go.
#include <expected>
#include <memory>
#include <string>

#include "platform/shell.hpp"

namespace qm::platform::gtk {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
};

// Main thread.
std::expected<std::unique_ptr<TrayIcon>, std::string> make_tray_icon(TraySpec spec);

// Whether a StatusNotifier host or an XEmbed system tray runs now. Main thread.
bool tray_host_present();

// The StatusNotifierItem's icon: each image as (width, height, ARGB32 pixels
// in network byte order).
std::vector<std::uint8_t> argb32_network_order(const Image& image);

}  // namespace qm::platform::gtk
