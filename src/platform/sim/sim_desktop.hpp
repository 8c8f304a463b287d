#pragma once
// An in-memory desktop for tests: windows of programs with a text buffer and
// undo, a clipboard with named formats and a sequence number, a fake steady
// clock whose sleeps return at once, and switches for the failures that a
// real desktop can produce (a locked clipboard, input accepted only in part).
//
// Typed records, Return, the window's paste keystroke and Ctrl+Z act on the
// foreground window's buffer the way an editor would: one undo step per
// typed character and one per paste. Typing stops once another window is in
// the foreground. A paste reads the clipboard (Shift+Insert
// the primary selection, as terminals do) when the window gets to it, which
// the selection records for its read receipts.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/read_receipt.hpp"

namespace qm::platform::sim {

// The format under which write_text stores text, and from which a paste reads.
inline constexpr std::string_view kTextFormat = "text";

class SimDesktop;

// One selection's state; the desktop's mutex guards it.
struct SimSelection {
  std::vector<std::pair<std::string, std::string>> content;
  // What clear() and write() make, until publish() puts it in place.
  std::optional<std::vector<std::pair<std::string, std::string>>> staged;
  std::uint64_t sequence = 1;
  bool locked = false;
  bool open = false;
  int open_attempts = 0;
  int format_reads = 0;
  std::map<std::uint32_t, ReadReceipt> receipts;  // of what we placed by our last publish(), by process
  std::optional<RequestTime> counted_from;         // requests stamped before it are left out
  // What a clipboard manager was handed at the program's end.
  std::optional<std::vector<std::pair<std::string, std::string>>> handed_over;
};

class SimClipboard final : public Clipboard {
 public:
  SimClipboard(SimDesktop& desktop, SimSelection& selection) : desktop_(desktop), selection_(selection) {}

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
  std::optional<ReadReceipt> reads_by(WindowId window) override;
  // Requests are stamped by the fake clock, in milliseconds.
  void leave_out_requests_stamped_before_now() override;
  bool has_other_connections(WindowId window) override;
  void hand_over_on_exit() override;

 private:
  std::expected<std::uint64_t, std::string> publish_locked();  // the desktop's mutex held
  SimDesktop& desktop_;
  SimSelection& selection_;
};

// The keystroke with which a window pastes.
enum class PasteKey { ctrl_v, ctrl_shift_v, shift_insert, none };

class SimDesktop final : public Desktop {
 public:
  using Content = std::vector<std::pair<std::string, std::string>>;

  SimDesktop();

  // ---- the scene
  // Starts a program with one window and focuses it; returns the window.
  WindowId open_window(std::string image_path, std::string title = "");
  void set_foreground(WindowId window);  // 0: no foreground window
  void set_focused_control(WindowId window, WindowId control);
  void set_title(WindowId window, std::string title);
  // The program's process cannot be opened (no image, counts as elevated).
  void make_unopenable(WindowId window);
  // Nobody can tell the window's process (a program over TCP, a server
  // without X-Resource); its reads of the clipboard are still its own.
  void hide_process(WindowId window);
  void set_elevation(WindowId window, Elevation elevation);
  void set_own_elevation(Elevation elevation);
  // Another program takes the whole keyboard (a screen locker) or gives it back.
  void hold_keyboard_elsewhere(bool held);
  // No key of the keyboard map gives the virtual key's letter (a Persian-only map).
  void remove_key(std::uint16_t vk);
  // How the window pastes (Ctrl+V by default; other paste keys do nothing).
  void set_paste_key(WindowId window, PasteKey key);
  // The window gets to a paste only this long after the keystroke (a busy program).
  void set_paste_delay(WindowId window, std::chrono::milliseconds delay);
  void set_window_class(WindowId window, std::string window_class);
  // The window's process reaches the clipboard through other connections
  // too (where a clipboard watcher may live).
  void set_other_connections(WindowId window);
  // The window's process has a file of this name mapped (a library it loaded).
  void map_file(WindowId window, std::string file_name);
  void set_launchers(std::vector<Launcher> launchers);
  std::string text(WindowId window) const;
  std::uint32_t process_of(WindowId window) const;

  // ---- the clipboard as other programs see it
  void set_clipboard(Content content);  // another program copies
  Content clipboard_content() const;
  void set_clipboard_locked(bool locked);
  int clipboard_open_attempts() const;
  // How many formats of the clipboard have been read through clipboard().
  int clipboard_format_reads() const;
  // A program of process `pid` reads the clipboard (a clipboard manager),
  // stamping its request with the fake clock's time `stamped_at`, or "now"
  // (CurrentTime) without one.
  void read_clipboard_as(std::uint32_t pid,
                         std::optional<std::chrono::steady_clock::time_point> stamped_at = std::nullopt);
  // The primary selection as other programs see it; false: there is none.
  void set_primary(Content content);
  Content primary_content() const;
  void set_has_primary(bool on);
  // What the clipboard handed to a clipboard manager at the program's end;
  // none before.
  std::optional<Content> clipboard_handed_over() const;

  // ---- failures and observation
  // The next send_input call accepts only the first `count` records.
  void accept_next_input_only(std::size_t count);
  // The same, because the focused program fell behind the keys.
  void fall_behind_at_next_input(std::size_t count);
  // The program that gets typed keys is seen to handle only the first
  // `records` of them; none: its progress cannot be told.
  void handles_typed_only(std::optional<std::size_t> records);
  std::vector<std::vector<KeyInput>> input_calls() const;
  // The records of the last text announced by begin_typing.
  std::vector<KeyInput> typing_announced() const;
  std::vector<std::chrono::milliseconds> sleeps() const;
  // Whether the program's end has asked typing to stop.
  bool typing_stop_asked() const;
  // Runs `action` once the fake clock has passed `delay` from now (during a
  // sleep), as a program acting while the caller waits.
  void after(std::chrono::milliseconds delay, std::function<void()> action);
  // Runs `action` as the next send_input call begins, before its keys act:
  // as the user acting just as they go out.
  void before_next_input(std::function<void()> action);
  // The user presses a key that types `text` into the foreground window (a
  // click, with `text` empty), with `also` done as it lands (the input
  // hooks counting it): now, or, while the desktop holds the user's input,
  // once it lets it go. A watch of the user's input sees it as it lands.
  void user_presses(std::string text, std::function<void()> also = {});
  // How many times the clipboard was used while the user's input was held
  // (on X11 that would wait for a connection the hold stops).
  int clipboard_uses_while_held() const;
  void advance(std::chrono::milliseconds duration);

  // ---- Desktop
  WindowId foreground_window() override;
  std::uint32_t window_process(WindowId window) override;
  WindowId focused_control(WindowId window) override;
  std::optional<std::string> process_image(std::uint32_t pid) override;
  bool process_maps_file(std::uint32_t pid, std::string_view file_name) override;
  std::optional<std::string> window_title(WindowId window) override;
  std::optional<std::string> window_class(WindowId window) override;
  std::vector<Launcher> launchers() override;
  Elevation own_elevation() override;
  std::optional<Elevation> process_elevation(std::uint32_t pid) override;
  std::size_t send_input(std::span<const KeyInput> records) override;
  void begin_typing(std::span<const KeyInput> records) override;
  TypingEnd end_typing() override;
  // Typing takes no more keys.
  void stop_typing(std::chrono::steady_clock::time_point deadline) override;
  bool keyboard_has_key(std::uint16_t vk) override;
  bool keyboard_held_elsewhere() override;
  void watch_user_input() override;
  bool hold_user_input() override;
  void let_user_input_go() override;
  Clipboard& clipboard() override { return clipboard_; }
  Clipboard* primary_selection() override;
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::milliseconds duration) override;

 private:
  friend class SimClipboard;
  struct Window {
    std::uint32_t pid = 0;
    std::string image;
    std::string title;
    WindowId control = 0;
    bool openable = true;
    bool process_hidden = false;
    Elevation elevation = Elevation::no;
    PasteKey paste_key = PasteKey::ctrl_v;
    std::chrono::milliseconds paste_delay{0};
    std::string window_class;
    bool other_connections = false;
    std::vector<std::string> mapped_files;
    std::string buffer;
    std::vector<std::string> undo;
  };
  struct Scheduled {
    std::chrono::steady_clock::time_point at;
    std::function<void()> action;
  };

  Window* window_locked(WindowId id);
  const Window* window_by_pid_locked(std::uint32_t pid) const;
  void insert_locked(std::string text);
  void insert_into_locked(WindowId window, std::string text);
  // The window `id` takes the text of `selection` now, as a read by its process.
  void paste_locked(WindowId id, SimSelection& selection);
  // A read of `selection` by process `pid`, stamped `stamp`.
  void note_read_locked(SimSelection& selection, std::uint32_t pid, std::optional<RequestTime> stamp);
  static RequestTime request_time(std::chrono::steady_clock::time_point at);
  void run_due_actions();
  // A use of the clipboard; counted while the user's input is held.
  void note_clipboard_use_locked();

  mutable std::mutex mutex_;
  SimSelection clipboard_selection_;
  SimSelection primary_selection_;
  SimClipboard clipboard_;
  SimClipboard primary_;
  bool has_primary_ = true;
  std::map<WindowId, Window> windows_;
  WindowId foreground_ = 0;
  WindowId next_id_ = 0x1000;
  std::vector<Launcher> launchers_;
  Elevation own_elevation_ = Elevation::no;
  bool keyboard_held_elsewhere_ = false;
  std::vector<std::uint16_t> removed_keys_;


  std::size_t accept_limit_ = static_cast<std::size_t>(-1);
  std::vector<std::vector<KeyInput>> input_calls_;
  std::vector<KeyInput> typing_announced_;
  // The foreground window at begin_typing: typed keys go there only.
  std::optional<WindowId> typing_window_;
  std::optional<TypingStop> typing_stop_;
  bool stop_asked_ = false;
  std::size_t typing_taken_ = 0;  // records accepted since begin_typing
  std::optional<std::optional<std::size_t>> handled_limit_;
  bool control_down_ = false;
  bool shift_down_ = false;
  char16_t pending_high_ = 0;

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<Scheduled> scheduled_;
  std::function<void()> before_next_input_;
  // The user's input: watched, held (what the user does meanwhile lands
  // when it is let go), and whether the watch saw a press.
  bool watching_user_ = false;
  bool holding_user_ = false;
  bool user_pressed_ = false;
  std::vector<std::function<void()>> held_user_input_;
  int clipboard_uses_while_held_ = 0;
};

}  // namespace qm::platform::sim
