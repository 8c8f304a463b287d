#include "delivery.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "apps.hpp"
#include "history.hpp"
#include "hotkey.hpp"
#include "log.hpp"
#include "platform/read_receipt.hpp"
#include "threads.hpp"
#include "white_space.hpp"

namespace qm {
namespace {

using platform::Desktop;
using platform::KeyInput;
using namespace std::chrono_literals;

constexpr std::size_t kRecordsPerBatch = 64;
// A paste's target asks for the text when it handles the keystroke: within
// this limit, or it never will.
constexpr auto kPasteReadLimit = 2000ms;
// Follow-up requests come right after the first read (the formats first,
// then the text, or several forms of it).
constexpr auto kPasteReadGrace = 100ms;
// A program built on Chromium that takes the keystroke for Ctrl+V by its symbol reads
// the text at once, whether the page pastes or not, and again when the page
// handles the paste, which a busy page delays by seconds: only that second
// read is the paste (a key pressed by its position brings the page's read
// alone). Other browsers are given time for such a second read.
constexpr std::size_t kChromiumPasteReads = 2;
constexpr auto kBrowserPasteReadGrace = 800ms;
constexpr auto kPasteReadPoll = 10ms;
// Reads that a new clipboard content draws at once come within this, and
// end once the reader has been quiet a little while.
constexpr auto kEagerReadWait = 50ms;
constexpr auto kEagerReadQuiet = 30ms;
constexpr auto kEagerReadLimit = 250ms;
// Where the clipboard cannot tell who read it.
constexpr auto kUnreadablePasteWait = 500ms;
constexpr int kClipboardAttempts = 20;

// Set-1 scan codes of the keys we press by virtual-key code.
std::uint16_t scan_code(std::uint16_t vk) {
  switch (vk) {
    case platform::kVkReturn: return 0x1C;
    case platform::kVkShift: return 0x2A;
    case platform::kVkControl: return 0x1D;
    case platform::kVkV: return 0x2F;
    case platform::kVkZ: return 0x2C;
    default: return 0;
  }
}

KeyInput key(std::uint16_t vk, bool up, std::uint32_t flags = 0) {
  return {vk, scan_code(vk), flags | (up ? platform::kKeyUp : 0u)};
}

// Modifiers down, the key down and up, modifiers up in reverse order; the key
// by its position with `key_flags` kKeyScanCode.
std::vector<KeyInput> chord(std::initializer_list<std::uint16_t> modifiers, std::uint16_t vk,
                            std::uint32_t key_flags = 0) {
  std::vector<KeyInput> records;
  for (std::uint16_t m : modifiers) records.push_back(key(m, false));
  records.push_back(key(vk, false, key_flags));
  records.push_back(key(vk, true, key_flags));
  for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it) records.push_back(key(*it, true));
  return records;
}

std::string accepted_only(std::size_t accepted, std::size_t given) {
  return fmt::format("The desktop accepted only {} of {} keystrokes.", accepted, given);
}

// Chromium-based programs take the letter of a shortcut by the position of
// its key and ignore a key bound to the letter for the moment: where the
// keyboard map has no key for the letter (a Persian-only map), they get the
// key at the letter's position on a US keyboard.
std::uint32_t shortcut_key_flags(Desktop& desktop, const FocusedApp& target, std::uint16_t vk) {
  const bool by_position = target.chromium && !desktop.keyboard_has_key(vk);
  return by_position ? platform::kKeyScanCode : 0;
}

// Terminals take Ctrl+V as a control character. Where the platform has a
// second selection, Shift+Insert pastes it in nearly every terminal;
// elsewhere they paste with Ctrl+Shift+V.
std::vector<KeyInput> paste_keystrokes(bool terminal, bool with_primary, std::uint32_t v_flags) {
  if (!terminal) return chord({platform::kVkControl}, platform::kVkV, v_flags);
  if (with_primary) return chord({platform::kVkShift}, platform::kVkInsert);
  return chord({platform::kVkControl, platform::kVkShift}, platform::kVkV);
}

// What the target has asked of the text on both selections.
std::optional<platform::ReadReceipt> target_reads(Desktop& desktop, const PreparedPaste& paste) {
  auto receipt = desktop.clipboard().reads_by(paste.target);
  if (!receipt || !paste.primary) return receipt;
  if (const auto primary = paste.primary->selection->reads_by(paste.target)) platform::add_reads(*receipt, *primary);
  return receipt;
}

// How many reads of the text the target has made so far.
std::size_t reads_so_far(Desktop& desktop, const PreparedPaste& paste) {
  const auto receipt = target_reads(desktop, paste);
  return receipt ? receipt->data_reads : 0;
}

// Browsers, and clipboard watchers, read every new clipboard content as soon
// as it appears, whether they paste or not. Lets such reads pass before the
// keystroke, so that only the paste's own reads follow it.
void let_eager_reads_pass(Desktop& desktop, const PreparedPaste& paste) {
  if (!paste.eager_reader) return;
  for (;;) {
    const auto receipt = target_reads(desktop, paste);
    if (!receipt) return;
    const auto now = desktop.now();
    const bool quiet = !receipt->last_request || now - *receipt->last_request >= kEagerReadQuiet;
    if ((now - paste.placed_at >= kEagerReadWait && quiet) || now - paste.placed_at >= kEagerReadLimit) return;
    desktop.sleep_for(kPasteReadPoll);
  }
}

// Waits until the target has read the text (beyond the `before` reads that
// came without the keystroke) and gone quiet. False when it has not taken
// it within the limit: the user's clipboard never comes back under a paste
// that has not happened.
bool wait_for_target_read(Desktop& desktop, const PreparedPaste& paste, std::size_t before) {
  const std::size_t taken = before + paste.paste_reads;
  const auto sent = desktop.now();
  for (;;) {
    const auto receipt = target_reads(desktop, paste);
    if (!receipt) {
      // No way to tell who reads: give the target the usual time.
      desktop.sleep_for(kUnreadablePasteWait);
      return true;
    }
    const auto now = desktop.now();
    const bool read = receipt->data_reads >= taken;
    if (read && receipt->last_request && now - *receipt->last_request >= paste.read_grace) return true;
    if (now - sent >= kPasteReadLimit) return read;
    desktop.sleep_for(kPasteReadPoll);
  }
}

// Lets the reads that the new content draws pass, and leaves out every
// request stamped before now: only a read after the keys that follow is
// the paste. Returns the target's reads so far.
std::size_t ready_for_paste_keys(Desktop& desktop, const PreparedPaste& paste, const std::function<void()>& before_keys) {
  let_eager_reads_pass(desktop, paste);
  if (before_keys) before_keys();
  // A program asks with the time of the event it answers: the paste with
  // that of the keys, a watcher that heard of the new content late with an
  // earlier one.
  desktop.clipboard().leave_out_requests_stamped_before_now();
  if (paste.primary) paste.primary->selection->leave_out_requests_stamped_before_now();
  return reads_so_far(desktop, paste);
}

// The outcome to report when the desktop did not take every paste key.
std::optional<InsertOutcome> press_paste_keys(Desktop& desktop, const PreparedPaste& paste) {
  const std::size_t accepted = desktop.send_input(paste.keystrokes);
  if (accepted == paste.keystrokes.size()) return std::nullopt;
  return InsertOutcome::failed(accepted_only(accepted, paste.keystrokes.size()));
}

// Restoring before the target has read the text (beyond the `before` reads)
// would paste the user's old clipboard; a paste nobody read leaves the text
// where the user can still get it.
InsertOutcome paste_taken(Desktop& desktop, const PreparedPaste& paste, std::size_t before) {
  if (!wait_for_target_read(desktop, paste, before)) return InsertOutcome::failed(std::string(kPasteNotTaken));
  restore_after_paste(desktop, paste);
  return {};
}

// The text from its UTF-16 unit `from` on, as UTF-8; a surrogate pair that
// `from` splits is taken whole.
std::string text_from(const std::u16string& units, std::size_t from) {
  if (from > 0 && from < units.size() && U16_IS_TRAIL(units[from]) && U16_IS_LEAD(units[from - 1])) --from;
  std::string out;
  icu::UnicodeString(units.data() + from, static_cast<int32_t>(units.size() - from)).toUTF8String(out);
  return out;
}

std::string why_typing_stopped(platform::TypingStop stop, std::size_t accepted, std::size_t given) {
  switch (stop) {
    case platform::TypingStop::fell_behind: return std::string(kTargetFellBehind);
    case platform::TypingStop::focus_moved: return std::string(kFocusMoved);
    case platform::TypingStop::window_closed: return std::string(kWindowClosed);
    case platform::TypingStop::no_window: return std::string(kNoWindow);
    case platform::TypingStop::map_changed: return std::string(kLayoutChanged);
    case platform::TypingStop::ending: return std::string(kClosing);
    case platform::TypingStop::refused: break;
  }
  return accepted_only(accepted, given);
}

// Everything the program was not seen to take goes on the clipboard, for
// the user to paste by hand: from the first unit it was not seen to
// handle, or the whole text where its progress cannot be told. The
// sentence says which, and whether keys went out beyond that point.
InsertOutcome typing_stopped(Desktop& desktop, const std::u16string& units, std::size_t taken,
                             std::optional<std::size_t> handled, std::string message) {
  const std::size_t seen = std::min(handled.value_or(0), taken);
  // Two records to a unit; a key that went down was typed.
  const std::size_t typed = (seen + 1) / 2;
  if (set_clipboard_text(desktop, text_from(units, typed), false)) {
    message += fmt::format(" {}", typed == 0 ? kTextOnClipboard : kRestOnClipboard);
    if (seen < taken) message += fmt::format(" {}", kStartMayHaveArrived);
  }
  return InsertOutcome::failed(std::move(message));
}

InsertOutcome type_text(Desktop& desktop, std::string_view text, const std::function<void()>& before_keys) {
  const std::u16string units = utf16_units(normalize_line_breaks(text));
  std::vector<KeyInput> records;
  for (char16_t unit : units) {
    if (unit == u'\n') {
      records.push_back(key(platform::kVkReturn, false));
      records.push_back(key(platform::kVkReturn, true));
    } else {
      records.push_back({0, unit, platform::kKeyUnicode});
      records.push_back({0, unit, platform::kKeyUnicode | platform::kKeyUp});
    }
  }
  if (before_keys) before_keys();
  desktop.begin_typing(records);
  std::size_t taken = 0;
  std::optional<std::pair<std::size_t, std::size_t>> short_batch;  // accepted of given
  for (std::size_t start = 0; start < records.size(); start += kRecordsPerBatch) {
    const std::span<const KeyInput> batch =
        std::span(records).subspan(start, std::min(kRecordsPerBatch, records.size() - start));
    const std::size_t accepted = desktop.send_input(batch);
    taken += accepted;
    if (accepted != batch.size()) {
      short_batch.emplace(accepted, batch.size());
      break;
    }
    desktop.sleep_for(2ms);
  }
  // "Inserted" only once the program has taken every key.
  const platform::TypingEnd end = desktop.end_typing();
  if (!end.stop && !short_batch) return {};
  const auto [accepted, given] = short_batch.value_or(std::pair{taken, records.size()});
  return typing_stopped(desktop, units, taken, end.handled,
                        why_typing_stopped(end.stop.value_or(platform::TypingStop::refused), accepted, given));
}

// Every format of the clipboard; an empty list when it holds more than
// kClipboardSaveLimit bytes (a part would not be the user's clipboard),
// none when it is busy.
std::optional<std::vector<SavedClipboardFormat>> read_whole_clipboard(Desktop& desktop, platform::Clipboard& clipboard) {
  if (!open_clipboard_with_retry(desktop, clipboard)) return std::nullopt;
  std::vector<SavedClipboardFormat> saved;
  std::size_t total = 0;
  for (std::string& format : clipboard.formats()) {
    platform::ClipboardRead read = clipboard.read(format, kClipboardSaveLimit - total);
    if (read.too_large) {
      // Too much to hold on to: give up saving rather than restore a part.
      saved.clear();
      break;
    }
    if (!read.data || read.data->empty()) continue;
    total += read.data->size();
    saved.push_back({std::move(format), std::move(*read.data)});
  }
  clipboard.close();
  return saved;
}

}  // namespace

nlohmann::ordered_json insert_outcome_json(const InsertOutcome& outcome) {
  static constexpr std::array kKinds{"inserted", "elevated", "empty", "failed"};
  nlohmann::ordered_json j;
  j["kind"] = kKinds[static_cast<std::size_t>(outcome.kind)];
  if (outcome.kind == InsertOutcome::Kind::failed) j["message"] = outcome.message;
  return j;
}

std::string debug_form(const InsertOutcome& outcome) {
  switch (outcome.kind) {
    case InsertOutcome::Kind::inserted: return "Inserted";
    case InsertOutcome::Kind::elevated: return "Elevated";
    case InsertOutcome::Kind::empty: return "Empty";
    case InsertOutcome::Kind::failed: break;
  }
  return fmt::format("Failed {{ message: {} }}", debug_quoted(outcome.message));
}

std::string debug_quoted(std::string_view text) { return "\"" + debug_escaped(text) + "\""; }

std::string debug_escaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(byte));
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80) {
          // The C1 controls U+0080 to U+009F (U+0085 breaks lines too).
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(text[++i])));
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::mutex& delivery_lock() {
  static std::mutex lock;
  return lock;
}

namespace {

// The program's end as delivery sees it.
struct DeliveryEnd {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> ending = false;  // from the end's start on, no text is inserted
  bool waiting = true;               // the end still waits for the dictations held
  int held = 0;                      // dictations with a final text that are not through
};

DeliveryEnd& delivery_end() {
  static DeliveryEnd end;
  return end;
}

// What the end keeps of its time, whatever it waited for before: the
// clipboard manager's polled read takes up to a second, and the keyboard is
// given back meanwhile.
constexpr auto kEndReserve = 1s;

}  // namespace

EndHold EndHold::take() {
  DeliveryEnd& end = delivery_end();
  std::lock_guard lock(end.mutex);
  if (!end.waiting) return EndHold(false);
  ++end.held;
  return EndHold(true);
}

EndHold::~EndHold() {
  if (!held_) return;
  DeliveryEnd& end = delivery_end();
  std::lock_guard lock(end.mutex);
  --end.held;
  end.changed.notify_all();
}

bool delivery_ending() { return delivery_end().ending.load(); }

void end_delivery(Desktop& desktop, std::chrono::steady_clock::time_point deadline) {
  const auto keep_for_last = deadline - kEndReserve;
  DeliveryEnd& end = delivery_end();
  end.ending = true;
  desktop.stop_typing(deadline);
  {
    std::unique_lock lock(end.mutex);
    end.changed.wait_until(lock, keep_for_last, [&] { return end.held == 0; });
    end.waiting = false;
  }
  // Kept for good once taken: no insertion starts after the end's.
  while (!delivery_lock().try_lock() && std::chrono::steady_clock::now() < keep_for_last)
    std::this_thread::sleep_for(5ms);
  // Each on a connection of its own: neither waits for the other.
  auto hand_over = start_thread("clipboard-end", [&desktop] { desktop.clipboard().hand_over_on_exit(); });
  if (!hand_over) desktop.clipboard().hand_over_on_exit();
  desktop.give_back_keyboard(deadline);
  if (hand_over) hand_over->join();
}

InsertOutcome deliver_text(Desktop& desktop, std::string_view text, bool typing,
                           const std::function<void()>& before_keys, ClipboardReadAhead* ahead) {
  if (target_is_elevated(desktop)) {
    if (typing) return {InsertOutcome::Kind::elevated};
    // The user can still paste it by hand; the earlier clipboard is not kept.
    const auto placed = set_clipboard_text(desktop, text, false);
    return placed ? InsertOutcome{InsertOutcome::Kind::elevated} : InsertOutcome::failed(placed.error());
  }
  if (typing) return type_text(desktop, text, before_keys);
  const auto paste = prepare_paste(desktop, text, ahead);
  return paste ? complete_paste(desktop, *paste, before_keys) : paste.error();
}

bool target_is_elevated(Desktop& desktop) {
  const platform::WindowId window = desktop.foreground_window();
  if (window == 0) return false;
  const std::uint32_t pid = desktop.window_process(window);
  if (pid == 0) return false;
  if (desktop.own_elevation() == platform::Elevation::yes) return false;
  const auto elevation = desktop.process_elevation(pid);
  return !elevation || *elevation != platform::Elevation::no;
}

std::expected<PreparedPaste, InsertOutcome> prepare_paste(Desktop& desktop, std::string_view text,
                                                          ClipboardReadAhead* ahead) {
  PreparedPaste paste;
  const FocusedApp target = read_focused_app(desktop);
  paste.target = target.window;
  const bool terminal = target.exe && is_terminal(target.exe);
  platform::Clipboard* primary = terminal ? desktop.primary_selection() : nullptr;
  auto read_ahead = ahead ? ahead->take_current(desktop) : std::nullopt;
  paste.saved = read_ahead ? std::move(*read_ahead) : save_clipboard(desktop);
  if (primary) paste.primary = PreparedPaste::Primary{primary, save_clipboard(desktop, *primary), 0};
  const auto sequence = set_clipboard_text(desktop, text, true);
  if (!sequence) return std::unexpected(InsertOutcome::failed(sequence.error()));
  paste.sequence = *sequence;
  if (paste.primary) {
    const auto primary_sequence = set_clipboard_text(desktop, *primary, text, true);
    if (!primary_sequence) return std::unexpected(InsertOutcome::failed(primary_sequence.error()));
    paste.primary->sequence = *primary_sequence;
  }
  const std::uint32_t v_flags = terminal ? 0 : shortcut_key_flags(desktop, target, platform::kVkV);
  paste.keystrokes = paste_keystrokes(terminal, primary != nullptr, v_flags);
  paste.placed_at = desktop.now();
  // Programs built on Chromium read the clipboard as its browsers do.
  const bool browser = target.chromium || (target.exe && is_browser(*target.exe));
  paste.eager_reader = browser || desktop.clipboard().has_other_connections(target.window);
  paste.paste_reads = target.chromium && v_flags == 0 ? kChromiumPasteReads : 1;
  paste.read_grace = browser && !target.chromium ? kBrowserPasteReadGrace : kPasteReadGrace;
  return paste;
}

InsertOutcome complete_paste(Desktop& desktop, const PreparedPaste& paste, const std::function<void()>& before_keys) {
  const std::size_t before = ready_for_paste_keys(desktop, paste, before_keys);
  if (auto refused = press_paste_keys(desktop, paste)) return *refused;
  return paste_taken(desktop, paste, before);
}

void restore_after_paste(Desktop& desktop, const PreparedPaste& paste) {
  restore_clipboard(desktop, paste.saved, paste.sequence);
  if (paste.primary) restore_clipboard(desktop, *paste.primary->selection, paste.primary->saved, paste.primary->sequence);
}

std::expected<void, std::string> send_undo(Desktop& desktop) {
  const std::uint32_t z_flags = shortcut_key_flags(desktop, read_focused_app(desktop), platform::kVkZ);
  const std::vector<KeyInput> undo = chord({platform::kVkControl}, platform::kVkZ, z_flags);
  const std::size_t accepted = desktop.send_input(undo);
  if (accepted != undo.size()) return std::unexpected(accepted_only(accepted, undo.size()));
  return {};
}

std::expected<void, std::string> open_clipboard_with_retry(Desktop& desktop) {
  return open_clipboard_with_retry(desktop, desktop.clipboard());
}

std::expected<void, std::string> open_clipboard_with_retry(Desktop& desktop, platform::Clipboard& clipboard) {
  for (int attempt = 0; attempt < kClipboardAttempts; ++attempt) {
    if (clipboard.open()) return {};
    desktop.sleep_for(15ms);
  }
  return std::unexpected("The clipboard is in use by another program.");
}

std::expected<std::uint64_t, std::string> set_clipboard_text(Desktop& desktop, std::string_view text, bool exclude) {
  return set_clipboard_text(desktop, desktop.clipboard(), text, exclude);
}

std::expected<std::uint64_t, std::string> set_clipboard_text(Desktop& desktop, platform::Clipboard& clipboard,
                                                             std::string_view text, bool exclude) {
  if (auto opened = open_clipboard_with_retry(desktop, clipboard); !opened) return std::unexpected(opened.error());
  const auto place = [&]() -> std::expected<std::uint64_t, std::string> {
    if (auto cleared = clipboard.clear(); !cleared)
      return std::unexpected(fmt::format("Could not clear the clipboard: {}", cleared.error()));
    std::expected<void, std::string> written = clipboard.write_text(normalize_line_breaks(text));
    if (written && exclude) written = clipboard.write(kSecretHintFormat, "secret");
    if (!written) return std::unexpected(fmt::format("Could not put text on the clipboard: {}", written.error()));
    auto sequence = clipboard.publish();
    if (!sequence) return std::unexpected(fmt::format("Could not put text on the clipboard: {}", sequence.error()));
    return sequence;
  };
  auto sequence = place();
  clipboard.close();
  return sequence;
}

std::vector<SavedClipboardFormat> save_clipboard(Desktop& desktop) { return save_clipboard(desktop, desktop.clipboard()); }

std::vector<SavedClipboardFormat> save_clipboard(Desktop& desktop, platform::Clipboard& clipboard) {
  return read_whole_clipboard(desktop, clipboard).value_or(std::vector<SavedClipboardFormat>{});
}

void ClipboardReadAhead::expect() {
  std::lock_guard lock(mutex_);
  expected_ = true;
}

void ClipboardReadAhead::read(Desktop& desktop) {
  {
    std::lock_guard lock(mutex_);
    if (!expected_) return;
  }
  platform::Clipboard& clipboard = desktop.clipboard();
  const std::uint64_t before = clipboard.sequence_number();
  auto saved = read_whole_clipboard(desktop, clipboard);
  // Busy, or copied over while being read: the paste reads it itself.
  const bool whole = saved && clipboard.sequence_number() == before;
  std::lock_guard lock(mutex_);
  reading_.reset();
  if (whole && expected_) reading_ = Reading{std::move(*saved), before};
}

std::optional<std::vector<SavedClipboardFormat>> ClipboardReadAhead::take_current(Desktop& desktop) {
  std::optional<Reading> reading;
  {
    std::lock_guard lock(mutex_);
    reading = std::exchange(reading_, std::nullopt);
  }
  if (!reading || desktop.clipboard().sequence_number() != reading->sequence) return std::nullopt;
  return std::move(reading->saved);
}

void ClipboardReadAhead::drop() {
  std::lock_guard lock(mutex_);
  expected_ = false;
  reading_.reset();
}

void restore_clipboard(Desktop& desktop, const std::vector<SavedClipboardFormat>& saved, std::uint64_t sequence) {
  restore_clipboard(desktop, desktop.clipboard(), saved, sequence);
}

void restore_clipboard(Desktop& desktop, platform::Clipboard& clipboard, const std::vector<SavedClipboardFormat>& saved,
                       std::uint64_t sequence) {
  // Someone copied something meanwhile: theirs is newer than ours.
  if (clipboard.sequence_number() != sequence) return;
  if (!open_clipboard_with_retry(desktop, clipboard)) return;
  if (clipboard.clear()) {
    for (const SavedClipboardFormat& f : saved) (void)clipboard.write(f.format, f.data);
    // Asked again as ours goes back: a copy made while we got here stays.
    (void)clipboard.publish_unless_changed(sequence);
  }
  clipboard.close();
}

std::string normalize_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::u16string utf16_units(std::string_view text) {
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  return std::u16string(u.getBuffer(), static_cast<std::size_t>(u.length()));
}

// ---- replacement by the improved text -------------------------------------

ImproveReport::~ImproveReport() {
  // A job that failed on its way still tells the page that it is over.
  if (!sent_) unchanged();
}

void ImproveReport::unchanged() {
  sent_ = true;
  events_.emit("improve", unchanged_event_json(id_));
}

void ImproveReport::improved(std::string_view text) {
  sent_ = true;
  events_.emit("improve", improved_event_json(id_, text));
}

namespace {

constexpr auto kSettleBeforeChecks = 650ms;
constexpr auto kLatestReplacement = 10s;
constexpr auto kUndoToPaste = 150ms;

// The user's keys and clicks during a replacement: noted from its first
// look on, and held from its last look through the undo and the paste keys,
// so that none lands between them (the undo would take the user's key
// instead of the dictation, and the paste go in beside it). Let go of by
// the end.
class UsersInput {
 public:
  explicit UsersInput(Desktop& desktop) : desktop_(desktop) { desktop_.watch_user_input(); }
  ~UsersInput() { let_go(); }
  UsersInput(const UsersInput&) = delete;
  UsersInput& operator=(const UsersInput&) = delete;

  // Whether the user has pressed a key or button since the first look.
  bool hold() { return desktop_.hold_user_input(); }
  void let_go() {
    if (std::exchange(watching_, false)) desktop_.let_user_input_go();
  }

 private:
  Desktop& desktop_;
  bool watching_ = true;
};

// Why the inserted text must stay, or nothing when it may be replaced.
// `pressed`: the desktop saw the user press a key or button, which the
// input hooks may not have counted yet.
std::optional<std::string_view> refusal(const ImproveJob& job, const FocusedApp& now_focused,
                                        std::chrono::steady_clock::duration since_insertion, bool pressed = false) {
  if (job.context->dictation_generation.load() != job.generation) return "a newer dictation started";
  if (input_activity_counter.load() != job.input_activity || pressed) return "the person typed or clicked";
  if (now_focused.window != job.app.window || now_focused.focus != job.app.focus) return "focus moved";
  if (since_insertion > kLatestReplacement) return "too late";
  return std::nullopt;
}

// Why the text stays: the user or the desktop moved on (`refused`, with
// the reason), or a step failed (with what failed).
struct NotReplaced {
  bool refused = false;
  std::string why;
};

std::unexpected<NotReplaced> failure(std::string what) { return std::unexpected(NotReplaced{false, std::move(what)}); }

// Undo, then paste. Everything that can fail without touching the user's
// text (the target's reach, the clipboard) is done before the undo, so a
// failure never leaves the dictation undone with nothing in its place; then
// the checks are made once more, with the user's input held.
std::expected<void, NotReplaced> undo_and_paste(const ImproveJob& job, std::string_view improved, UsersInput& input) {
  Desktop& desktop = job.context->desktop;
  if (target_is_elevated(desktop)) return failure(debug_form({InsertOutcome::Kind::elevated}));
  const auto paste = prepare_paste(desktop, improved);
  if (!paste) return failure(debug_form(paste.error()));
  const std::size_t before = ready_for_paste_keys(desktop, *paste, {});
  // The clipboard is put back only once the input is let go of: it is
  // served on a connection of its own.
  const auto back_out = [&](NotReplaced why) {
    input.let_go();
    restore_after_paste(desktop, *paste);
    return std::unexpected(std::move(why));
  };
  const bool pressed = input.hold();
  if (const auto reason = refusal(job, read_focused_app(desktop), desktop.now() - job.inserted_at, pressed))
    return back_out({true, std::string(*reason)});
  if (auto undone = send_undo(desktop); !undone) return back_out({false, undone.error()});
  desktop.sleep_for(kUndoToPaste);
  const auto keys_refused = press_paste_keys(desktop, *paste);
  input.let_go();
  if (keys_refused) return failure(debug_form(*keys_refused));
  const InsertOutcome pasted = paste_taken(desktop, *paste, before);
  if (pasted.kind != InsertOutcome::Kind::inserted) return failure(debug_form(pasted));
  return {};
}

// The first look, before anything changes, then the replacement.
std::expected<void, NotReplaced> replace_in_place(const ImproveJob& job, std::string_view improved) {
  Desktop& desktop = job.context->desktop;
  UsersInput input(desktop);
  if (const auto reason = refusal(job, read_focused_app(desktop), desktop.now() - job.inserted_at))
    return std::unexpected(NotReplaced{true, std::string(*reason)});
  return undo_and_paste(job, improved, input);
}

}  // namespace

void replace_with_improved_text(const ImproveJob& job, std::string_view improved, double seconds,
                                ImproveReport& report) {
  DeliveryContext& context = *job.context;
  Desktop& desktop = context.desktop;
  const auto waited = desktop.now() - job.inserted_at;
  if (waited < kSettleBeforeChecks)
    desktop.sleep_for(std::chrono::ceil<std::chrono::milliseconds>(kSettleBeforeChecks - waited));

  std::lock_guard lock(delivery_lock());
  if (const auto replaced = replace_in_place(job, improved); !replaced) {
    const NotReplaced& why = replaced.error();
    log_message(why.refused ? fmt::format("[dictation {}] style {} ({:.2f} s): not replaced, {}", job.dictation_id,
                                          log_name(job.style), seconds, why.why)
                            : fmt::format("[dictation {}] style {}: replacing failed: {}", job.dictation_id,
                                          log_name(job.style), why.why));
    report.unchanged();
    return;
  }
  log_message(fmt::format("[dictation {}] style {} ({:.2f} s): replaced ({} words)", job.dictation_id,
                          log_name(job.style), seconds, count_words(improved)));
  if (job.history_id && context.history)
    set_improved_history_text(*context.history, *job.history_id, improved, job.style);
  report.improved(improved);
}

}  // namespace qm
