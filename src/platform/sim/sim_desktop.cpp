/*
 * A simulated desktop for tests: windows with a process, a focused control and a text buffer, two
 * selections (clipboard and primary) reached through SimClipboard views, and keyboard input that
 * types, pastes and undoes in the foreground window. All state sits behind the one mutex_, and
 * methods named with _locked expect it held. Time is a counter that only advance and sleep_for
 * move; both then run scheduled actions, such as delayed pastes, outside the lock. Typing is
 * bracketed by begin_typing and end_typing, between which send_input stops accepting keys when the
 * foreground moves, a stop was asked or a scripted limit runs out. User key presses can be held
 * back while an insertion runs and replayed afterwards.
 */
#include "platform/sim/sim_desktop.hpp"

#include <algorithm>
#include <utility>

#include "unicode.hpp"

namespace qm::platform::sim {
// ---- clipboard ------------------------------------------------------------

bool SimClipboard::open() {
  // The desktop's single mutex guards both selections, since their state lives in SimDesktop.
  std::lock_guard lock(desktop_.mutex_);
  // Counted as a clipboard use only while user input is held.
  desktop_.note_clipboard_use_locked();
  ++selection_.open_attempts;
  // Fails while the test keeps the clipboard locked or it is already open; the attempt is counted
  // either way.
  if (selection_.locked || selection_.open) return false;
  selection_.open = true;
  return true;
}

void SimClipboard::close() {
  std::lock_guard lock(desktop_.mutex_);
  selection_.open = false;
  // Closing discards anything written but not yet published.
  selection_.staged.reset();
}

std::vector<std::string> SimClipboard::formats() {
  std::lock_guard lock(desktop_.mutex_);
  std::vector<std::string> names;
  for (const auto& [name, data] : selection_.content) names.push_back(name);
  return names;
}

ClipboardRead SimClipboard::read(std::string_view format, std::size_t limit) {
  std::lock_guard lock(desktop_.mutex_);
  ++selection_.format_reads;
  for (const auto& [name, data] : selection_.content) {
    if (name != format) continue;
    // A format larger than limit answers with no data and the flag set; an absent format gives the
    // default read.
    if (data.size() > limit) return {std::nullopt, true};
    return {data, false};
  }
  return {};
}

std::expected<void, std::string> SimClipboard::clear() {
  std::lock_guard lock(desktop_.mutex_);
  // Starts an empty staging list; the visible content stays unchanged until a publish.
  selection_.staged.emplace();
  return {};
}

std::expected<void, std::string> SimClipboard::write(std::string_view format, std::string bytes) {
  std::lock_guard lock(desktop_.mutex_);
  // Writing needs a clear() first in this open session.
  if (!selection_.staged) return std::unexpected("the clipboard was not cleared");
  selection_.staged->emplace_back(std::string(format), std::move(bytes));
  return {};
}

std::expected<std::uint64_t, std::string> SimClipboard::publish_unless_changed(std::uint64_t sequence) {
  std::lock_guard lock(desktop_.mutex_);
  // With 4 read earlier and set_clipboard since raising the sequence to 5, this fails and the
  // staged content stays staged.
  if (selection_.sequence != sequence) return std::unexpected("the clipboard changed meanwhile");
  return publish_locked();
}

std::expected<std::uint64_t, std::string> SimClipboard::publish() {
  std::lock_guard lock(desktop_.mutex_);
  return publish_locked();
}

std::expected<std::uint64_t, std::string> SimClipboard::publish_locked() {
  if (!selection_.staged) return std::unexpected("the clipboard was not cleared");
  // Publishing replaces the content, forgets every read receipt and the request cutoff, and
  // returns the new sequence: 4 becomes 5.
  selection_.content = std::move(*selection_.staged);
  selection_.staged.reset();
  selection_.receipts.clear();
  selection_.counted_from.reset();
  return ++selection_.sequence;
}

std::expected<void, std::string> SimClipboard::write_text(std::string_view utf8) {
  return write(kTextFormat, std::string(utf8));
}

std::uint64_t SimClipboard::sequence_number() {
  std::lock_guard lock(desktop_.mutex_);
  desktop_.note_clipboard_use_locked();
  return selection_.sequence;
}

std::optional<ReadReceipt> SimClipboard::reads_by(WindowId window) {
  std::lock_guard lock(desktop_.mutex_);
  desktop_.note_clipboard_use_locked();
  const SimDesktop::Window* w = desktop_.window_locked(window);
  // An unknown window gets an empty receipt rather than none.
  if (!w) return ReadReceipt{};
  // Receipts are kept by process, so two windows of one process share a single receipt.
  const auto it = selection_.receipts.find(w->pid);
  return it == selection_.receipts.end() ? ReadReceipt{} : it->second;
}

void SimClipboard::leave_out_requests_stamped_before_now() {
  std::lock_guard lock(desktop_.mutex_);
  desktop_.note_clipboard_use_locked();
  // From here until the next publish, reads stamped earlier than now are left out by
  // note_read_locked.
  selection_.counted_from = SimDesktop::request_time(desktop_.now_);
}

bool SimClipboard::has_other_connections(WindowId window) {
  std::lock_guard lock(desktop_.mutex_);
  desktop_.note_clipboard_use_locked();
  const SimDesktop::Window* w = desktop_.window_locked(window);
  // False for an unknown window.
  return w && w->other_connections;
}

void SimClipboard::hand_over_on_exit() {
  std::lock_guard lock(desktop_.mutex_);
  // Copies only the published content as what survives exit; staged data is not included.
  selection_.handed_over = selection_.content;
}

// ---- the scene ------------------------------------------------------------

SimDesktop::SimDesktop() : clipboard_(*this, clipboard_selection_), primary_(*this, primary_selection_) {}

WindowId SimDesktop::open_window(std::string image_path, std::string title) {
  std::lock_guard lock(mutex_);
  // Ids step by 0x10: with next_id_ at 0x20 the window is 0x20, its process 2 and its focused
  // control 0x21.
  const WindowId id = next_id_;
  next_id_ += 0x10;
  Window w;
  w.pid = static_cast<std::uint32_t>(id / 0x10);
  w.image = std::move(image_path);
  w.title = std::move(title);
  w.control = id + 1;
  windows_[id] = std::move(w);
  // A new window takes the foreground.
  foreground_ = id;
  return id;
}

void SimDesktop::set_foreground(WindowId window) {
  std::lock_guard lock(mutex_);
  foreground_ = window;
}

void SimDesktop::set_focused_control(WindowId window, WindowId control) {
  std::lock_guard lock(mutex_);
  // Setters like this one silently ignore unknown windows.
  if (Window* w = window_locked(window)) w->control = control;
}

void SimDesktop::set_title(WindowId window, std::string title) {
  std::lock_guard lock(mutex_);
  if (Window* w = window_locked(window)) w->title = std::move(title);
}

void SimDesktop::make_unopenable(WindowId window) {
  std::lock_guard lock(mutex_);
  if (Window* w = window_locked(window)) w->openable = false;
}

void SimDesktop::hide_process(WindowId window) {
  std::lock_guard lock(mutex_);
  if (Window* w = window_locked(window)) w->process_hidden = true;
}

void SimDesktop::set_elevation(WindowId window, Elevation elevation) {
  std::lock_guard lock(mutex_);
  if (Window* w = window_locked(window)) w->elevation = elevation;
}

void SimDesktop::set_own_elevation(Elevation elevation) {
  std::lock_guard lock(mutex_);
  own_elevation_ = elevation;
}

void SimDesktop::hold_keyboard_elsewhere(bool held) {
  std::lock_guard lock(mutex_);
  keyboard_held_elsewhere_ = held;
}

void SimDesktop::remove_key(std::uint16_t vk) {
  std::lock_guard lock(mutex_);
  removed_keys_.push_back(vk);
}

bool SimDesktop::keyboard_has_key(std::uint16_t vk) {
  std::lock_guard lock(mutex_);
  // Every key counts as present unless remove_key listed it.
  return std::find(removed_keys_.begin(), removed_keys_.end(), vk) == removed_keys_.end();
}

bool SimDesktop::keyboard_held_elsewhere() {
  std::lock_guard lock(mutex_);
  return keyboard_held_elsewhere_;
}

void SimDesktop::set_paste_key(WindowId window, PasteKey key) {
  std::lock_guard lock(mutex_);
  if (Window* w = window_locked(window)) w->paste_key = key;
}

void SimDesktop::set_paste_delay(WindowId window, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  if (Window* w = window_locked(window)) w->paste_delay = delay;
}

void SimDesktop::set_window_class(WindowId window, std::string window_class) {
  std::lock_guard lock(mutex_);
  if (Window* w = window_locked(window)) w->window_class = std::move(window_class);
}

void SimDesktop::set_other_connections(WindowId window) {
  std::lock_guard lock(mutex_);
  if (Window* w = window_locked(window)) w->other_connections = true;
}

void SimDesktop::map_file(WindowId window, std::string file_name) {
  std::lock_guard lock(mutex_);
  if (Window* w = window_locked(window)) w->mapped_files.push_back(std::move(file_name));
}

void SimDesktop::set_launchers(std::vector<Launcher> launchers) {
  std::lock_guard lock(mutex_);
  launchers_ = std::move(launchers);
}

std::string SimDesktop::text(WindowId window) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(window);
  return it == windows_.end() ? std::string() : it->second.buffer;
}

std::uint32_t SimDesktop::process_of(WindowId window) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(window);
  // 0 for an unknown window; unlike window_process, this ignores hide_process.
  return it == windows_.end() ? 0 : it->second.pid;
}

void SimDesktop::set_clipboard(Content content) {
  std::lock_guard lock(mutex_);
  clipboard_selection_.content = std::move(content);
  // Raising the sequence makes a later publish_unless_changed with an older number fail; receipts
  // are kept.
  ++clipboard_selection_.sequence;
}

void SimDesktop::read_clipboard_as(std::uint32_t pid, std::optional<std::chrono::steady_clock::time_point> stamped_at) {
  std::lock_guard lock(mutex_);
  // Stands for another process reading; the stamp, cut to whole milliseconds, decides through
  // counts() whether the read is kept.
  note_read_locked(clipboard_selection_, pid, stamped_at ? std::optional(request_time(*stamped_at)) : std::nullopt);
}

void SimDesktop::note_read_locked(SimSelection& selection, std::uint32_t pid, std::optional<RequestTime> stamp) {
  if (!counts(stamp, selection.counted_from)) return;
  ReadReceipt& receipt = selection.receipts[pid];
  ++receipt.data_reads;
  // last_request is the desktop's current time, not the stamp.
  receipt.last_request = now_;
}

RequestTime SimDesktop::request_time(std::chrono::steady_clock::time_point at) {
  // Truncates toward zero in milliseconds since the steady clock's epoch, so 1.9 ms gives 1.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return static_cast<RequestTime>(ms);
}

void SimDesktop::set_primary(Content content) {
  std::lock_guard lock(mutex_);
  primary_selection_.content = std::move(content);
  ++primary_selection_.sequence;
}

SimDesktop::Content SimDesktop::primary_content() const {
  std::lock_guard lock(mutex_);
  return primary_selection_.content;
}

void SimDesktop::set_has_primary(bool on) {
  std::lock_guard lock(mutex_);
  has_primary_ = on;
}

std::optional<SimDesktop::Content> SimDesktop::clipboard_handed_over() const {
  std::lock_guard lock(mutex_);
  return clipboard_selection_.handed_over;
}

Clipboard* SimDesktop::primary_selection() {
  std::lock_guard lock(mutex_);
  return has_primary_ ? &primary_ : nullptr;
}

std::optional<std::string> SimDesktop::window_class(WindowId window) {
  std::lock_guard lock(mutex_);
  const Window* w = window_locked(window);
  if (!w || w->window_class.empty()) return std::nullopt;
  return w->window_class;
}

std::vector<Launcher> SimDesktop::launchers() {
  std::lock_guard lock(mutex_);
  return launchers_;
}

SimDesktop::Content SimDesktop::clipboard_content() const {
  std::lock_guard lock(mutex_);
  return clipboard_selection_.content;
}

void SimDesktop::set_clipboard_locked(bool locked) {
  std::lock_guard lock(mutex_);
  clipboard_selection_.locked = locked;
}

int SimDesktop::clipboard_open_attempts() const {
  std::lock_guard lock(mutex_);
  return clipboard_selection_.open_attempts;
}

int SimDesktop::clipboard_format_reads() const {
  std::lock_guard lock(mutex_);
  return clipboard_selection_.format_reads;
}

void SimDesktop::accept_next_input_only(std::size_t count) {
  std::lock_guard lock(mutex_);
  // Only the next send_input is limited; it resets the limit to the largest size_t.
  accept_limit_ = count;
}

void SimDesktop::fall_behind_at_next_input(std::size_t count) {
  std::lock_guard lock(mutex_);
  accept_limit_ = count;
  // Also makes the next end_typing report fell_behind, unless send_input overwrites it with
  // focus_moved or ending first.
  typing_stop_ = TypingStop::fell_behind;
}

void SimDesktop::handles_typed_only(std::optional<std::size_t> records) {
  std::lock_guard lock(mutex_);
  handled_limit_ = records;
}

std::vector<std::vector<KeyInput>> SimDesktop::input_calls() const {
  std::lock_guard lock(mutex_);
  return input_calls_;
}

std::vector<KeyInput> SimDesktop::typing_announced() const {
  std::lock_guard lock(mutex_);
  return typing_announced_;
}

void SimDesktop::begin_typing(std::span<const KeyInput> records) {
  std::lock_guard lock(mutex_);
  typing_announced_.assign(records.begin(), records.end());
  // Typing is tied to the window in front now; a later change of foreground stops it.
  typing_window_ = foreground_;
  typing_taken_ = 0;
}

TypingEnd SimDesktop::end_typing() {
  std::lock_guard lock(mutex_);
  typing_window_.reset();
  std::optional<std::size_t> handled = typing_taken_;
  // With a limit of 3 and 5 records taken, 3 is reported; with no limit, all 5.
  if (handled_limit_) {
    handled = *handled_limit_;
    if (handled) handled = std::min(*handled, typing_taken_);
  }
  // Hands back the stop reason and clears it, so each reason is reported once.
  return {std::exchange(typing_stop_, std::nullopt), handled};
}

bool SimDesktop::typing_stop_asked() const {
  std::lock_guard lock(mutex_);
  return stop_asked_;
}

void SimDesktop::stop_typing(std::chrono::steady_clock::time_point) {
  std::lock_guard lock(mutex_);
  // The deadline is ignored; the flag makes send_input during typing accept nothing and report
  // ending.
  stop_asked_ = true;
}

std::vector<std::chrono::milliseconds> SimDesktop::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void SimDesktop::after(std::chrono::milliseconds delay, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  // Due on the simulated clock; it runs when advance or sleep_for reaches it.
  scheduled_.push_back({now_ + delay, std::move(action)});
}

void SimDesktop::before_next_input(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  // Only one hook is kept; a second call replaces the first.
  before_next_input_ = std::move(action);
}

void SimDesktop::user_presses(std::string text, std::function<void()> also) {
  // The text goes into whatever window is in front when the press lands, not when it was made.
  auto lands = [this, text = std::move(text), also = std::move(also)] {
    {
      std::lock_guard lock(mutex_);
      if (!text.empty()) insert_locked(text);
      // Noted only while watch_user_input is active, so hold_user_input can report it.
      if (watching_user_) user_pressed_ = true;
    }
    // Runs after the lock is released, so it may call back into the desktop.
    if (also) also();
  };
  {
    std::lock_guard lock(mutex_);
    // While held, the whole press, text and also alike, waits for let_user_input_go to replay it
    // in order.
    if (holding_user_) {
      held_user_input_.push_back(std::move(lands));
      return;
    }
  }
  lands();
}

int SimDesktop::clipboard_uses_while_held() const {
  std::lock_guard lock(mutex_);
  return clipboard_uses_while_held_;
}

void SimDesktop::note_clipboard_use_locked() {
  if (holding_user_) ++clipboard_uses_while_held_;
}

void SimDesktop::advance(std::chrono::milliseconds duration) {
  {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }
  // Due actions run after the lock is released, since they take it themselves.
  run_due_actions();
}

// ---- Desktop --------------------------------------------------------------

WindowId SimDesktop::foreground_window() {
  std::lock_guard lock(mutex_);
  return foreground_;
}

std::uint32_t SimDesktop::window_process(WindowId window) {
  std::lock_guard lock(mutex_);
  const Window* w = window_locked(window);
  // A hidden process and an unknown window both answer 0.
  return w && !w->process_hidden ? w->pid : 0;
}

WindowId SimDesktop::focused_control(WindowId window) {
  std::lock_guard lock(mutex_);
  const Window* w = window_locked(window);
  return w ? w->control : 0;
}

std::optional<std::string> SimDesktop::process_image(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  const Window* w = window_by_pid_locked(pid);
  // An unopenable process hides its image, as it hides its elevation.
  if (!w || !w->openable) return std::nullopt;
  return w->image;
}

bool SimDesktop::process_maps_file(std::uint32_t pid, std::string_view file_name) {
  std::lock_guard lock(mutex_);
  const Window* w = window_by_pid_locked(pid);
  return w && std::find(w->mapped_files.begin(), w->mapped_files.end(), file_name) != w->mapped_files.end();
}

std::optional<std::string> SimDesktop::window_title(WindowId window) {
  std::lock_guard lock(mutex_);
  const Window* w = window_locked(window);
  if (!w || w->title.empty()) return std::nullopt;
  return w->title;
}

Elevation SimDesktop::own_elevation() {
  std::lock_guard lock(mutex_);
  return own_elevation_;
}

std::optional<Elevation> SimDesktop::process_elevation(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  const Window* w = window_by_pid_locked(pid);
  if (!w || !w->openable) return std::nullopt;
  return w->elevation;
}

std::size_t SimDesktop::send_input(std::span<const KeyInput> records) {
  std::function<void()> first;
  {
    std::lock_guard lock(mutex_);
    // Taken under the lock but run outside it, so the hook can move the foreground or call
    // user_presses; it fires once.
    first = std::exchange(before_next_input_, nullptr);
  }
  if (first) first();
  std::lock_guard lock(mutex_);
  // The limit covers this call only: with a limit of 2 and 5 records, 2 are accepted and the limit
  // resets.
  std::size_t accepted = std::min(records.size(), accept_limit_);
  accept_limit_ = static_cast<std::size_t>(-1);
  // During typing, a changed foreground or an asked stop accepts nothing, overriding any limit;
  // focus_moved is checked first.
  if (typing_window_ && foreground_ != *typing_window_) {
    accepted = 0;
    typing_stop_ = TypingStop::focus_moved;
  } else if (typing_window_ && stop_asked_) {
    accepted = 0;
    typing_stop_ = TypingStop::ending;
  }
  // Every call is recorded in full, accepted or not; only the accepted records take effect below.
  input_calls_.emplace_back(records.begin(), records.end());
  if (typing_window_) typing_taken_ += accepted;
  for (const KeyInput& r : records.first(accepted)) {
    const bool up = (r.flags & kKeyUp) != 0;
    if (r.flags & kKeyUnicode) {
      // Unicode records type on key-down only, with the scan field holding one UTF-16 unit.
      if (up) continue;
      const char16_t unit = r.scan;
      // A high surrogate waits for its partner: 0xD83D then 0xDE00 give 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600.
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        pending_high_ = unit;
        continue;
      }
      std::string s;
      if (unit >= 0xDC00 && unit <= 0xDFFF && pending_high_) {
        unicode::append_utf8(0x10000 + ((pending_high_ - 0xD800) << 10) + (unit - 0xDC00), s);
      } else {
        // Any other unit, a low surrogate without a pending high included, goes to append_utf8 as
        // it is.
        unicode::append_utf8(unit, s);
      }
      // Any unit that is not a high surrogate clears the pending one, so a high followed by a
      // plain unit loses the high.
      pending_high_ = 0;
      insert_locked(std::move(s));
      continue;
    }
    // Modifiers track both down and up records; every other key acts on down only.
    if (r.vk == kVkControl) control_down_ = !up;
    if (r.vk == kVkShift) shift_down_ = !up;
    if (up) continue;
    Window* w = window_locked(foreground_);
    // Ctrl+V, Ctrl+Shift+V and Shift+Insert without Ctrl are paste chords; anything else,
    // Ctrl+Shift+Insert included, is none.
    const PasteKey pressed = r.vk == kVkV && control_down_ ? (shift_down_ ? PasteKey::ctrl_shift_v : PasteKey::ctrl_v)
                             : r.vk == kVkInsert && shift_down_ && !control_down_ ? PasteKey::shift_insert
                                                                                 : PasteKey::none;
    if (r.vk == kVkReturn) {
      insert_locked("\n");
    } else if (pressed != PasteKey::none && w && w->paste_key == pressed) {
      SimSelection& selection = pressed == PasteKey::shift_insert ? primary_selection_ : clipboard_selection_;
      // A delayed paste reads the selection's content when it runs, not when the keys arrived.
      if (w->paste_delay.count() == 0) {
        paste_locked(foreground_, selection);
      } else {
        scheduled_.push_back({now_ + w->paste_delay, [this, id = foreground_, &selection] {
                                // Runs from run_due_actions outside the lock, so it takes the lock
                                // itself.
                                std::lock_guard later(mutex_);
                                paste_locked(id, selection);
                              }});
      }
    } else if (r.vk == kVkZ && control_down_ && w && !w->undo.empty()) {
      // Each insertion, a paste's included, pushed one undo step, so Ctrl+Z restores the buffer
      // from before the last one.
      w->buffer = w->undo.back();
      w->undo.pop_back();
    }
  }
  // Counts accepted records, not characters typed.
  return accepted;
}

void SimDesktop::watch_user_input() {
  std::lock_guard lock(mutex_);
  watching_user_ = true;
  // Starts a fresh watch: a press before this call no longer counts.
  user_pressed_ = false;
}

bool SimDesktop::hold_user_input() {
  std::lock_guard lock(mutex_);
  holding_user_ = true;
  // Holds later presses and tells whether one landed since watching began.
  return user_pressed_;
}

void SimDesktop::let_user_input_go() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    // Clears holding before replaying, so replayed presses land at once instead of being held
    // again.
    watching_user_ = holding_user_ = user_pressed_ = false;
    held = std::exchange(held_user_input_, {});
  }
  for (auto& input : held) input();
}

std::chrono::steady_clock::time_point SimDesktop::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void SimDesktop::sleep_for(std::chrono::milliseconds duration) {
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    // Records the requested sleep and moves simulated time; no real time passes.
    now_ += duration;
  }
  run_due_actions();
}

SimDesktop::Window* SimDesktop::window_locked(WindowId id) {
  const auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : &it->second;
}

const SimDesktop::Window* SimDesktop::window_by_pid_locked(std::uint32_t pid) const {
  // The first window found with this process answers for it.
  for (const auto& [id, w] : windows_)
    if (w.pid == pid) return &w;
  return nullptr;
}

void SimDesktop::insert_locked(std::string text) { insert_into_locked(foreground_, std::move(text)); }

void SimDesktop::insert_into_locked(WindowId window, std::string text) {
  Window* w = window_locked(window);
  if (!w) return;
  // Pushing the previous buffer lets one Ctrl+Z remove exactly this text.
  w->undo.push_back(w->buffer);
  w->buffer += text;
}

void SimDesktop::paste_locked(WindowId id, SimSelection& selection) {
  Window* w = window_locked(id);
  if (!w) return;
  // Stamped with the time it gets to the keys, not earlier than they came.
  note_read_locked(selection, w->pid, request_time(now_));
  // Only kTextFormat entries are inserted; a selection without one still counts as read.
  for (const auto& [name, data] : selection.content)
    if (name == kTextFormat) insert_into_locked(id, data);
}

void SimDesktop::run_due_actions() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    // stable_partition keeps the order of scheduling, not of due time: one due at 10 ms scheduled
    // before one due at 5 ms runs first after advancing 20 ms.
    auto split = std::stable_partition(scheduled_.begin(), scheduled_.end(),
                                       [&](const Scheduled& s) { return s.at > now_; });
    for (auto it = split; it != scheduled_.end(); ++it) due.push_back(std::move(it->action));
    scheduled_.erase(split, scheduled_.end());
  }
  // Outside the lock; actions these schedule wait for a later advance or sleep, even if already
  // due.
  for (auto& action : due) action();
}

}  // namespace qm::platform::sim
