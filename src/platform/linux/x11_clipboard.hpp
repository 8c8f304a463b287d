#pragma once
// An X11 selection (CLIPBOARD, or PRIMARY) behind the Clipboard interface.
//
// On X11 the clipboard's data lives in the program that owns the selection,
// which must answer every paste request while it owns it. A dedicated thread
// on its own display connection does all selection work: it reads the
// current owner's formats (with a time limit per format and the incremental
// INCR transfer for large data), owns the selection once the content that
// we put there is whole and serves it (INCR too), and counts owner changes
// reported by XFixes as the clipboard's sequence number. Callers wait for the thread's
// answers while it keeps serving requests.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "platform/desktop.hpp"

namespace qm::platform::x11 {

struct ClipboardLimits {
  std::chrono::milliseconds per_format{1000};  // answer to one request, and each INCR step
  std::chrono::milliseconds per_read{5000};    // one whole format, INCR included
  std::chrono::milliseconds handover{2000};    // the clipboard manager taking our content
  // At the end, what we own stays served this long where no manager owns
  // CLIPBOARD_MANAGER: one without the save protocol (parcellite) keeps a
  // copy by reading the clipboard every half second or so.
  std::chrono::milliseconds polled_read{1000};
};

class X11Clipboard final : public Clipboard {
 public:
  // Connects to `display_name` (the DISPLAY variable when empty) and starts
  // the thread that serves `selection` (CLIPBOARD, or PRIMARY).
  static std::expected<std::unique_ptr<X11Clipboard>, std::string> start(const std::string& display_name = "",
                                                                         ClipboardLimits limits = {},
                                                                         const std::string& selection = "CLIPBOARD");
  ~X11Clipboard() override;

  bool open() override;
  void close() override;
  std::vector<std::string> formats() override;
  ClipboardRead read(std::string_view format, std::size_t limit) override;
  std::expected<void, std::string> clear() override;
  std::expected<void, std::string> write(std::string_view format, std::string bytes) override;
  std::expected<void, std::string> write_text(std::string_view utf8) override;
  std::expected<std::uint64_t, std::string> publish() override;
  std::expected<std::uint64_t, std::string> publish_unless_changed(std::uint64_t sequence) override;
  std::uint64_t sequence_number() override;
  // Requests served for the content we placed last, by the client that
  // made `window` (its requestor windows share their resource base) and,
  // where the X-Resource extension names both processes, by the other
  // clients of its process: a program may read over a second connection.
  std::optional<ReadReceipt> reads_by(WindowId window) override;
  // Now: the server's time, from a change of a property of our own window.
  void leave_out_requests_stamped_before_now() override;
  // Where the X-Resource extension names processes: whether the process of
  // `window` has other clients of the server than the window's.
  bool has_other_connections(WindowId window) override;

  // A running clipboard manager takes a copy of what we own, so that the
  // user's clipboard outlives us: one that owns CLIPBOARD_MANAGER when asked
  // to; for one that polls, what we own is served for `polled_read`, or
  // until another program takes the clipboard. Then our claim is given up,
  // every request that reached us answered; a claim made after ours stays.
  void hand_over_on_exit() override;

  struct State;

 private:
  explicit X11Clipboard(std::unique_ptr<State> state);
  std::expected<std::uint64_t, std::string> publish_staged(std::optional<std::uint64_t> unless_changed_from);
  std::unique_ptr<State> state_;
};

}  // namespace qm::platform::x11
