#pragma once
// Putting text into the focused application, by typing it as synthetic
// keystrokes or by pasting it through the clipboard (the user's clipboard is
// saved before and put back afterwards unless someone changed it meanwhile),
// the Ctrl+Z that takes a paste back, and the replacement of a pasted
// dictation by its improved text. Callers hold delivery_lock().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps.hpp"
#include "dictation.hpp"
#include "events.hpp"
#include "platform/desktop.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "styles.hpp"

namespace qm {

struct InsertOutcome {
  enum class Kind { inserted, elevated, empty, failed };
  Kind kind = Kind::inserted;
  std::string message;  // failed only: one sentence for the user

  static InsertOutcome failed(std::string message) { return {Kind::failed, std::move(message)}; }
  bool operator==(const InsertOutcome&) const = default;
};

// {"kind":"inserted"} ... {"kind":"failed","message":"..."}
nlohmann::ordered_json insert_outcome_json(const InsertOutcome& outcome);
// "Inserted", "Elevated", "Empty", "Failed { message: \"...\" }" for log lines.
std::string debug_form(const InsertOutcome& outcome);
// The text in double quotes with quotes, backslashes and control characters
// escaped, as log lines show text values.
std::string debug_quoted(std::string_view text);
// The same without the quotes: outside text inside a log line of its own.
std::string debug_escaped(std::string_view text);

// Serialises every insertion with every replacement in the process.
std::mutex& delivery_lock();

// The program is ending: a typing under way stops (the rest of its text goes
// on the clipboard), a paste is let finish, and a dictation whose final text
// has come is kept (see EndHold). Then, with delivery_lock() held for good
// so that no insertion starts, what we placed on the clipboard is handed to
// a clipboard manager while the keyboard is given back. Gives up waiting at
// `deadline`, and keeps the last part of the time for the clipboard and the
// keyboard whatever it waited for.
void end_delivery(platform::Desktop& desktop, std::chrono::steady_clock::time_point deadline);

// Held from the arrival of a dictation's final text until its finishing is
// through: the program's end waits for it (within its limit). Once the end
// has begun, the text is not inserted but put on the clipboard (for the end
// to hand to a clipboard manager) and kept in the history. Empty when taken
// after the end has stopped waiting: nothing can be kept any more.
class EndHold {
 public:
  static EndHold take();
  EndHold(EndHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  EndHold& operator=(EndHold&&) = delete;
  ~EndHold();
  explicit operator bool() const { return held_; }

 private:
  explicit EndHold(bool held) : held_(held) {}
  bool held_;
};

// Whether the program's end has begun.
bool delivery_ending();

struct SavedClipboardFormat {
  std::string format;
  std::string data;
  bool operator==(const SavedClipboardFormat&) const = default;
};

// The user's clipboard read ahead of a paste, while the dictation key is
// held: the paste after the release takes what was read as long as the
// clipboard has not changed since (its sequence number tells), instead of
// waiting for a large content to be read again.
class ClipboardReadAhead {
 public:
  // A dictation that pastes has started: read() keeps what it reads for
  // its paste until drop().
  void expect();
  // Reads the clipboard now, while a paste expects it. The caller holds
  // delivery_lock(): no paste of ours changes the clipboard meanwhile.
  void read(platform::Desktop& desktop);
  // What was read, when the clipboard still has it; taken once.
  std::optional<std::vector<SavedClipboardFormat>> take_current(platform::Desktop& desktop);
  // The dictation is over: nothing read is kept, also by a read() that
  // gets its turn only now.
  void drop();

 private:
  struct Reading {
    std::vector<SavedClipboardFormat> saved;
    std::uint64_t sequence = 0;
  };
  std::mutex mutex_;
  bool expected_ = false;
  std::optional<Reading> reading_;
};

// Inserts `text` (which must hold a character that is not white space) into
// the focused application. `before_keys` runs right before the first key of
// the insertion is sent: what the user does from then on comes after it. A
// paste saves the user's clipboard from `ahead` where that is still current.
InsertOutcome deliver_text(platform::Desktop& desktop, std::string_view text, bool typing,
                           const std::function<void()>& before_keys = {}, ClipboardReadAhead* ahead = nullptr);
// Ctrl+Z into the focused application.
std::expected<void, std::string> send_undo(platform::Desktop& desktop);

// The parts of a paste, exposed for the replacement and for tests.
inline constexpr std::size_t kClipboardSaveLimit = 32 * 1024 * 1024;
// A clipboard manager's cue that the content is a secret it should not keep.
inline constexpr std::string_view kSecretHintFormat = "x-kde-passwordManagerHint";

// A paste that the focused program never read.
inline constexpr std::string_view kPasteNotTaken =
    "The program did not take the pasted text. It is on the clipboard, so you can paste it yourself.";
// Added to a typing failure once what the program was not seen to take is
// on the clipboard: the whole text, or the rest of it; and when keys went
// out that the program may yet have taken, that it may have.
inline constexpr std::string_view kTextOnClipboard = "The text is on the clipboard, so you can paste it yourself.";
inline constexpr std::string_view kRestOnClipboard =
    "The rest of the text is on the clipboard, so you can paste it yourself.";
inline constexpr std::string_view kStartMayHaveArrived = "The program may show its beginning as well.";
// Typing stopped: the focused program was too far behind the keys to take more.
inline constexpr std::string_view kTargetFellBehind = "The program did not keep up with the typing.";
// Typing stopped: the keyboard focus left the window it began in (a click
// elsewhere), where the rest of the text would have gone.
inline constexpr std::string_view kFocusMoved = "The focus moved to another window, so typing stopped.";
// The window typing began in closed (its program ended) before it had
// taken the whole text.
inline constexpr std::string_view kWindowClosed = "The window closed before it took the whole text.";
// Typing found no window with the keyboard focus: its keys would be lost.
inline constexpr std::string_view kNoWindow = "No window had the keyboard focus, so the text was not typed.";
// Typing stopped: another program replaced the keyboard map (a switch of
// layout). A program reads a key with the map it has when it gets to it, so
// keys sent just before the change may have come out as other letters.
inline constexpr std::string_view kLayoutChanged =
    "The keyboard layout changed during typing, so typing stopped; check the last letters typed.";
// Typing stopped: the program was closing.
inline constexpr std::string_view kClosing = "Quillmarsh was closing, so typing stopped.";
// The program began closing before the text's insertion.
inline constexpr std::string_view kClosingBeforeInsertion = "Quillmarsh was closing, so the text was not inserted.";

// Another program kept the whole keyboard (a menu left open) for longer
// than a text waits for it: nothing is typed or pasted.
inline constexpr std::string_view kKeyboardHeldElsewhere =
    "Another program kept the keyboard (an open menu), so the text was not inserted.";

std::expected<void, std::string> open_clipboard_with_retry(platform::Desktop& desktop);
std::expected<void, std::string> open_clipboard_with_retry(platform::Desktop& desktop, platform::Clipboard& clipboard);
// Replaces the clipboard by the text (line breaks normalised to LF); with
// `exclude` it is marked to be kept out of clipboard histories. Returns the
// clipboard's sequence number once the text is in place.
std::expected<std::uint64_t, std::string> set_clipboard_text(platform::Desktop& desktop, std::string_view text,
                                                             bool exclude);
std::expected<std::uint64_t, std::string> set_clipboard_text(platform::Desktop& desktop, platform::Clipboard& clipboard,
                                                             std::string_view text, bool exclude);
// A paste made ready up to its keystroke: the user's clipboard saved and the
// text placed on it (for a terminal, on the primary selection as well).
struct PreparedPaste {
  std::vector<SavedClipboardFormat> saved;
  std::uint64_t sequence = 0;
  struct Primary {
    platform::Clipboard* selection = nullptr;
    std::vector<SavedClipboardFormat> saved;
    std::uint64_t sequence = 0;
  };
  std::optional<Primary> primary;
  std::vector<platform::KeyInput> keystrokes;
  // The focused window: only its program's reads are the paste's.
  platform::WindowId target = 0;
  std::chrono::steady_clock::time_point placed_at;  // when the text went on the clipboard
  // It reads every new clipboard content as it appears, pasting or not: a
  // browser, a program built on Chromium, or one with a clipboard watcher
  // on another connection of its own.
  bool eager_reader = false;
  // The reads of the text after the keystroke that make the paste taken.
  std::size_t paste_reads = 1;
  // How long the target must be quiet after reading before the clipboard comes back.
  std::chrono::milliseconds read_grace{0};
};
// Fails with the outcome to report (the clipboard could not take the text).
std::expected<PreparedPaste, InsertOutcome> prepare_paste(platform::Desktop& desktop, std::string_view text,
                                                          ClipboardReadAhead* ahead = nullptr);
// Sends the paste keystroke, waits for the target to read the clipboard and
// puts the user's clipboard back; fails with kPasteNotTaken, leaving the
// text on the clipboard, when the target never read it.
InsertOutcome complete_paste(platform::Desktop& desktop, const PreparedPaste& paste,
                             const std::function<void()>& before_keys = {});
// Puts back what a paste replaced, on each selection that nobody changed since.
void restore_after_paste(platform::Desktop& desktop, const PreparedPaste& paste);
// True when the focused program runs out of this process's reach.
bool target_is_elevated(platform::Desktop& desktop);

// Every format of the clipboard; nothing when it is busy or holds more than
// kClipboardSaveLimit bytes.
std::vector<SavedClipboardFormat> save_clipboard(platform::Desktop& desktop);
std::vector<SavedClipboardFormat> save_clipboard(platform::Desktop& desktop, platform::Clipboard& clipboard);
// Puts the saved formats back when the clipboard still has `sequence`.
void restore_clipboard(platform::Desktop& desktop, const std::vector<SavedClipboardFormat>& saved,
                       std::uint64_t sequence);
void restore_clipboard(platform::Desktop& desktop, platform::Clipboard& clipboard,
                       const std::vector<SavedClipboardFormat>& saved, std::uint64_t sequence);

// CR LF and lone CR become LF.
std::string normalize_line_breaks(std::string_view text);
// UTF-16 code units of UTF-8 text; invalid bytes become U+FFFD.
std::u16string utf16_units(std::string_view text);

// ---- what finishing, the improve job and the replacement share

// Keeps a dictation's audio under its history entry id (the recordings store).
class RecordingStore {
 public:
  virtual ~RecordingStore() = default;
  // `samples` are 16 kHz mono; the error is a sentence.
  virtual std::expected<void, std::string> save(const std::string& entry_id, std::span<const std::int16_t> samples) = 0;
  // Removes every recording whose id is not among the history's ids or that
  // is too old. The ids are read once no save is running, so a recording
  // saved meanwhile is never taken for an orphan.
  virtual void prune(const std::function<std::vector<std::string>()>& entry_ids) = 0;
};

struct Text;
struct Snippets;
class History;
class Stats;

// Made once at set-up and shared by every finishing thread, improve job and
// replacement.
struct DeliveryContext {
  EventSink& events;
  platform::Desktop& desktop;
  Runtime& runtime;
  std::shared_ptr<Text> text;
  std::shared_ptr<Snippets> snippets;
  std::shared_ptr<History> history;
  std::shared_ptr<Stats> stats;
  std::shared_ptr<RecordingStore> recordings;
  std::shared_ptr<AccessTokenSource> accounts;
  ImproveClient improve_client;
  // Raised by the key session at every dictation start.
  std::atomic<std::uint64_t> dictation_generation{0};
  // The user's clipboard, read while the dictation key is held.
  ClipboardReadAhead clipboard_ahead;
};

// What an accepted rewrite needs, handed from finishing to the improve job.
struct ImproveJob {
  std::string url;
  std::string token;
  std::string text;  // as inserted
  std::vector<std::string> hotwords;
  FocusedApp app;  // read before the insertion
  std::optional<std::string> history_id;
  std::chrono::steady_clock::time_point inserted_at;  // when delivery_lock was taken
  std::shared_ptr<DeliveryContext> context;
  std::uint64_t dictation_id = 0;
  std::uint64_t generation = 0;      // read under delivery_lock at the insertion
  std::uint64_t input_activity = 0;  // read as the insertion's keys went out
  Style style = Style::clean;
};

// Reports the end of one improve job exactly once: "unchanged" unless the
// text was replaced, also when the job fails on the way.
class ImproveReport {
 public:
  ImproveReport(EventSink& events, std::uint64_t dictation_id) : events_(events), id_(dictation_id) {}
  ImproveReport(const ImproveReport&) = delete;
  ImproveReport& operator=(const ImproveReport&) = delete;
  ~ImproveReport();
  void unchanged();
  void improved(std::string_view text);

 private:
  EventSink& events_;
  std::uint64_t id_;
  bool sent_ = false;
};

// Takes the pasted dictation back and pastes `improved` in its place, unless
// the user or the desktop has moved on since the insertion.
void replace_with_improved_text(const ImproveJob& job, std::string_view improved, double seconds,
                                ImproveReport& report);

}  // namespace qm
