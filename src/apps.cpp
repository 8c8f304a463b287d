/*
 * Works out which application has the keyboard focus and what kind it is. read_focused_app asks
 * the Desktop for the foreground window, its process, focused control and window class, and maps
 * the program's file name through a counterpart table. Every later list (browsers, terminals,
 * categories, friendly names) is keyed by counterpart names. Terminal window classes override an
 * unknown program, and only browsers get their title read. app_display_name and app_category take
 * a FocusedApp and try a web app named by the title first, then launchers or the category lists,
 * then the file name.
 */
#include "apps.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "json.hpp"
#include "unicode.hpp"
#include "white_space.hpp"

namespace qm {
namespace {

using namespace std::string_view_literals;

// Programs of this platform and the counterpart whose name the tables know.
// Programs without a counterpart of the same product take the one that plays
// the same part (a text editor is "notepad.exe", every terminal without its
// own entry is "windowsterminal.exe").
constexpr auto kCounterparts = std::to_array<std::pair<std::string_view, std::string_view>>({
    // browsers
    {"firefox", "firefox.exe"}, {"firefox-esr", "firefox.exe"}, {"firefox-bin", "firefox.exe"},
    {"chromium", "chrome.exe"}, {"chromium-browser", "chrome.exe"}, {"chrome", "chrome.exe"},
    {"google-chrome", "chrome.exe"}, {"google-chrome-stable", "chrome.exe"},
    {"brave", "brave.exe"}, {"brave-browser", "brave.exe"}, {"opera", "opera.exe"},
    {"vivaldi", "vivaldi.exe"}, {"vivaldi-bin", "vivaldi.exe"}, {"msedge", "msedge.exe"},
    {"microsoft-edge", "msedge.exe"}, {"librewolf", "librewolf.exe"}, {"zen", "zen.exe"},
    {"zen-bin", "zen.exe"},
    // text editors and office programs
    {"gedit", "notepad.exe"}, {"gnome-text-editor", "notepad.exe"}, {"mousepad", "notepad.exe"},
    {"pluma", "notepad.exe"}, {"xed", "notepad.exe"}, {"kwrite", "notepad.exe"},
    {"kate", "notepad.exe"}, {"featherpad", "notepad.exe"}, {"soffice.bin", "winword.exe"},
    {"abiword", "winword.exe"}, {"obsidian", "obsidian.exe"}, {"logseq", "logseq.exe"},
    // mail
    {"thunderbird", "thunderbird.exe"}, {"thunderbird-bin", "thunderbird.exe"},
    {"evolution", "outlook.exe"}, {"geary", "outlook.exe"}, {"kmail", "outlook.exe"},
    {"mailspring", "mailspring.exe"},
    // chat
    {"slack", "slack.exe"}, {"discord", "discord.exe"}, {"telegram-desktop", "telegram.exe"},
    {"telegram", "telegram.exe"}, {"signal-desktop", "signal.exe"}, {"teams-for-linux", "teams.exe"},
    {"zoom", "zoom.exe"}, {"skypeforlinux", "skype.exe"}, {"whatsapp-for-linux", "whatsapp.exe"},
    // code editors
    {"code", "code.exe"}, {"code-oss", "code.exe"}, {"codium", "code.exe"},
    {"code-insiders", "code - insiders.exe"}, {"cursor", "cursor.exe"}, {"windsurf", "windsurf.exe"},
    {"zed", "zed.exe"}, {"zed-editor", "zed.exe"}, {"sublime_text", "sublime_text.exe"},
    {"notepadqq", "notepad++.exe"},
    // terminals
    {"xterm", "windowsterminal.exe"}, {"gnome-terminal-server", "windowsterminal.exe"},
    {"konsole", "windowsterminal.exe"}, {"kitty", "windowsterminal.exe"}, {"alacritty", "alacritty.exe"},
    {"foot", "windowsterminal.exe"}, {"tilix", "windowsterminal.exe"},
    {"xfce4-terminal", "windowsterminal.exe"}, {"terminator", "windowsterminal.exe"},
    {"urxvt", "windowsterminal.exe"}, {"st", "windowsterminal.exe"}, {"wezterm", "wezterm-gui.exe"},
    {"wezterm-gui", "wezterm-gui.exe"}, {"mate-terminal", "windowsterminal.exe"},
    {"uxterm", "windowsterminal.exe"}, {"rxvt", "windowsterminal.exe"}, {"rxvt-unicode", "windowsterminal.exe"},
    {"urxvtc", "windowsterminal.exe"}, {"urxvtd", "windowsterminal.exe"}, {"sakura", "windowsterminal.exe"},
    {"lxterminal", "windowsterminal.exe"}, {"kgx", "windowsterminal.exe"}, {"gnome-console", "windowsterminal.exe"},
    {"ptyxis", "windowsterminal.exe"}, {"qterminal", "windowsterminal.exe"}, {"terminology", "windowsterminal.exe"},
    {"cool-retro-term", "windowsterminal.exe"}, {"guake", "windowsterminal.exe"}, {"tilda", "windowsterminal.exe"},
    {"yakuake", "windowsterminal.exe"}, {"eterm", "windowsterminal.exe"}, {"roxterm", "windowsterminal.exe"},
    {"termite", "windowsterminal.exe"}, {"stterm", "windowsterminal.exe"}, {"deepin-terminal", "windowsterminal.exe"},
    {"blackbox", "windowsterminal.exe"}, {"contour", "windowsterminal.exe"}, {"zutty", "windowsterminal.exe"},
    {"footclient", "windowsterminal.exe"}, {"lxqt-terminal", "windowsterminal.exe"},
});

// Window classes of terminals whose program the table may not know (a
// terminal run through a script, a server process such as urxvtd that owns
// the windows of its clients, a new terminal). Besides these, any class part
// that ends in "term" or "terminal" or starts with "rxvt" or "urxvt" counts.
constexpr std::array kTerminalClasses{"sakura"sv,   "tilix"sv,    "com.gexperts.tilix"sv, "terminator"sv,
                                      "kgx"sv,      "org.gnome.console"sv, "terminology"sv, "guake"sv,
                                      "tilda"sv,    "yakuake"sv,  "konsole"sv,  "kitty"sv,   "alacritty"sv,
                                      "foot"sv,     "footclient"sv, "st"sv,     "st-256color"sv, "roxterm"sv,
                                      "termite"sv,  "ptyxis"sv,   "org.gnome.ptyxis"sv, "com.raggesilver.blackbox"sv,
                                      "contour"sv,  "zutty"sv};

// The counterpart every terminal without its own entry takes.
constexpr std::string_view kTerminalCounterpart = "windowsterminal.exe";

// Counterpart names whose window title is split into pieces to look for a web app.
constexpr std::array kBrowsers{"arc.exe"sv,    "zen.exe"sv,     "brave.exe"sv,   "opera.exe"sv,    "chrome.exe"sv,
                               "msedge.exe"sv, "firefox.exe"sv, "vivaldi.exe"sv, "librewolf.exe"sv};

// Counterpart names is_terminal accepts; an absent name counts too.
constexpr std::array kTerminals{"wt.exe"sv,         "cmd.exe"sv,         "pwsh.exe"sv,
                                "mintty.exe"sv,     "conhost.exe"sv,     "alacritty.exe"sv,
                                "powershell.exe"sv, "wezterm-gui.exe"sv, "windowsterminal.exe"sv};

// Keys are lower-cased whole title pieces: a piece must equal a key exactly, so "slack" matches
// the piece "slack" but not "slack notes".
struct WebAppRow {
  WebApp app;
  std::vector<std::string_view> keys;
};

// Built once on first call. Rows are scanned before pieces, so the earlier row wins: the title
// "Notion - Gmail" gives the pieces "notion" and "gmail" and names Notion.
const std::vector<WebAppRow>& web_app_table() {
  static const std::vector<WebAppRow> table{
      {{"Google Docs", Category::documents}, {"google docs"}},
      {{"Google Slides", Category::documents}, {"google slides"}},
      {{"Notion", Category::documents}, {"notion"}},
      {{"Confluence", Category::documents}, {"confluence"}},
      {{"Dropbox Paper", Category::documents}, {"dropbox paper"}},
      {{"Overleaf", Category::documents}, {"overleaf"}},
      {{"Gmail", Category::email}, {"gmail"}},
      {{"Outlook", Category::email}, {"outlook", "outlook.com"}},
      {{"Yahoo Mail", Category::email}, {"yahoo mail"}},
      {{"Proton Mail", Category::email}, {"proton mail"}},
      {{"Slack", Category::messaging}, {"slack"}},
      {{"WhatsApp", Category::messaging}, {"whatsapp", "whatsapp web"}},
      {{"Telegram", Category::messaging}, {"telegram", "telegram web"}},
      {{"Messenger", Category::messaging}, {"messenger"}},
      {{"Discord", Category::messaging}, {"discord"}},
      {{"Microsoft Teams", Category::messaging}, {"microsoft teams"}},
      // "chat" alone is too common a word: only "google chat" names this row.
      {{"Google Chat", Category::messaging}, {"google chat"}},
  };
  return table;
}

// Used by app_display_name only when the program is the counterpart itself.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kFriendlyNames{{
    {"winword.exe", "Word"},
    {"outlook.exe", "Outlook"},
    {"olk.exe", "Outlook"},
    {"powerpnt.exe", "PowerPoint"},
    {"onenote.exe", "OneNote"},
    {"ms-teams.exe", "Teams"},
    {"msedge.exe", "Edge"},
    {"chrome.exe", "Chrome"},
    {"firefox.exe", "Firefox"},
    {"code.exe", "VS Code"},
    {"notepad.exe", "Notepad"},
    {"whatsapp.root.exe", "WhatsApp"},
    {"windowsterminal.exe", "Terminal"},
    {"devenv.exe", "Visual Studio"},
}};

// app_category checks these lists in order (email, messaging, documents, code), so a name in two
// lists takes the earlier one. Terminals sit in kCode and count as code.
constexpr std::array kEmail{"outlook.exe"sv, "olk.exe"sv, "hxoutlook.exe"sv, "thunderbird.exe"sv, "mailspring.exe"sv};
constexpr std::array kMessaging{"slack.exe"sv,     "whatsapp.exe"sv, "whatsapp.root.exe"sv, "telegram.exe"sv,
                                "discord.exe"sv,   "ms-teams.exe"sv, "teams.exe"sv,         "signal.exe"sv,
                                "messenger.exe"sv, "skype.exe"sv,    "zoom.exe"sv};
constexpr std::array kDocuments{"winword.exe"sv,  "onenote.exe"sv, "onenotem.exe"sv, "notion.exe"sv,
                                "obsidian.exe"sv, "notepad.exe"sv, "wordpad.exe"sv,  "powerpnt.exe"sv,
                                "evernote.exe"sv, "logseq.exe"sv};
constexpr std::array kCode{"cursor.exe"sv,     "code.exe"sv,         "code - insiders.exe"sv,
                           "windsurf.exe"sv,   "devenv.exe"sv,       "windowsterminal.exe"sv,
                           "wt.exe"sv,         "cmd.exe"sv,          "powershell.exe"sv,
                           "pwsh.exe"sv,       "wezterm-gui.exe"sv,  "alacritty.exe"sv,
                           "mintty.exe"sv,     "sublime_text.exe"sv, "zed.exe"sv,
                           "notepad++.exe"sv};
// Matched against the start of the name, so "pycharm64.exe" counts as code.
constexpr std::array kCodePrefixes{"idea"sv,  "pycharm"sv,  "webstorm"sv,  "rider"sv,   "clion"sv,
                                   "goland"sv, "datagrip"sv, "rustrover"sv, "phpstorm"sv, "rubymine"sv};

// Linear search with exact byte comparison; callers pass names that are already lower-cased.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// toUTF8String appends, so the result holds only this text because out starts empty.
std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Lower-cases code points through the unicode helpers, not byte by byte.
std::string lower(std::string_view text) { return unicode::encode_utf8(unicode::to_lower(unicode::decode_utf8(text))); }

// The title's pieces between separators, trimmed, lower-cased, empty ones dropped.
std::vector<std::string> title_pieces(std::string_view title) {
  // Hyphen, en dash, em dash, bar, middle dot and bullet. The multi-byte ones are matched as whole
  // UTF-8 sequences and skipped by their full length.
  static constexpr std::array kSeparators{"-"sv, "\u2013"sv, "\u2014"sv, "|"sv, "\u00b7"sv, "\u2022"sv};
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Takes the text from start up to end. Two separators in a row leave an empty piece, which is
  // dropped.
  auto take = [&](std::size_t end) {
    const std::string piece = lower(trim_white_space(title.substr(start, end - start)));
    if (!piece.empty()) pieces.push_back(piece);
  };
  // A position that starts no separator advances one byte; "Inbox - Gmail" splits into "inbox" and
  // "gmail".
  for (std::size_t i = 0; i < title.size();) {
    const auto separator = std::find_if(kSeparators.begin(), kSeparators.end(),
                                        [&](std::string_view s) { return title.substr(i).starts_with(s); });
    if (separator == kSeparators.end()) {
      ++i;
      continue;
    }
    take(i);
    i += separator->size();
    start = i;
  }
  // The text after the last separator, or the whole title when there is none.
  take(title.size());
  return pieces;
}

// Web apps are looked for only in browser windows; other titles are never read.
std::optional<WebApp> browser_web_app(const FocusedApp& app) {
  if (!app.exe || !is_browser(*app.exe)) return std::nullopt;
  return web_app_from_title(app.title);
}

// The non-empty parts of a window class ("instance Class").
std::vector<std::string_view> class_parts(std::string_view window_class) {
  // Splits on single spaces. Doubled, leading or trailing spaces give no empty parts, and an empty
  // class gives none.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= window_class.size();) {
    // find gives npos for the last part, which min turns into the end of the text.
    const std::size_t end = std::min(window_class.find(' ', start), window_class.size());
    if (end > start) parts.push_back(window_class.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Desktops match window classes and launcher names without regard to case.
bool same_name(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The first launcher that passes `test`, those listed in menus before the others.
template <class Test>
const platform::Launcher* first_launcher(std::span<const platform::Launcher> launchers, Test test) {
  // Remembers the first match that is not shown in menus and returns it only when no shown
  // launcher matches; null when none matches.
  const platform::Launcher* hidden = nullptr;
  for (const platform::Launcher& launcher : launchers) {
    if (!test(launcher)) continue;
    if (launcher.shown) return &launcher;
    if (!hidden) hidden = &launcher;
  }
  return hidden;
}

// The launcher of the program: the one its windows' class names (its own
// word for it, else its id), else one that starts the program. The class
// comes first: LibreOffice's windows all belong to "soffice.bin", and only
// their class tells Writer from Calc.
const platform::Launcher* launcher_of(std::span<const platform::Launcher> launchers, std::string_view program,
                                      const std::optional<std::string>& window_class) {
  if (window_class) {
    // The class part ("Gedit") first, then the instance part ("gedit").
    std::vector<std::string_view> parts = class_parts(*window_class);
    // WM_CLASS lists the instance before the class, so reversing puts the class part first.
    std::ranges::reverse(parts);
    for (std::string_view part : parts) {
      // Compares the launcher's declared window class with each part, ignoring case.
      if (auto* found = first_launcher(launchers, [&](const auto& l) { return same_name(l.window_class, part); }))
        return found;
    }
    for (std::string_view part : parts) {
      // "org.gnome.gedit" is gedit's.
      const auto id_names = [&](const platform::Launcher& l) {
        // Matches the whole id or only its last dot-separated segment.
        const std::size_t dot = l.id.rfind('.');
        return same_name(l.id, part) || (dot != std::string::npos && same_name(l.id.substr(dot + 1), part));
      };
      if (auto* found = first_launcher(launchers, id_names)) return found;
    }
  }
  // Without a class, or when no class part matches, the launcher that starts the same program is
  // used.
  return first_launcher(launchers, [&](const auto& l) { return same_name(l.program, program); });
}

}  // namespace

// Both separators count, so the same code reads either kind of path: "/usr/bin/Gedit" gives
// "gedit". An empty path gives an empty name.
std::string program_name_from_image(std::string_view path) {
  const std::size_t slash = path.find_last_of("\\/");
  return lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The first matching row wins. A name the table lacks comes back unchanged, such as a name that is
// already a counterpart.
std::string exe_name_from_image(std::string_view path) {
  std::string name = program_name_from_image(path);
  for (const auto& [native, counterpart] : kCounterparts)
    if (native == name) return std::string(counterpart);
  return name;
}

// Lowered before splitting, so "URxvt urxvt" and "org.gnome.Console" match. "xterm" and "uxterm"
// pass through the "term" suffix.
bool is_terminal_window_class(std::string_view window_class) {
  const std::string lowered = lower(window_class);
  return std::ranges::any_of(class_parts(lowered), [](std::string_view part) {
    return contains(kTerminalClasses, part) || part.ends_with("term") || part.ends_with("terminal") ||
           part.starts_with("rxvt") || part.starts_with("urxvt");
  });
}

// The Desktop is asked in a fixed order: window, then process, focused control, program image and
// window class.
FocusedApp read_focused_app(platform::Desktop& desktop) {
  FocusedApp app;
  app.window = desktop.foreground_window();
  // No foreground window: every other field stays empty, and an empty exe counts as a terminal.
  if (app.window == 0) return app;
  const std::uint32_t pid = desktop.window_process(app.window);
  app.focus = desktop.focused_control(app.window);
  // When the process image cannot be read, exe stays empty.
  if (const auto image = desktop.process_image(pid)) {
    app.exe = exe_name_from_image(*image);
    // program is kept only when the counterpart differs from the real name.
    if (std::string program = program_name_from_image(*image); program != *app.exe) app.program = std::move(program);
  }
  app.window_class = desktop.window_class(app.window);
  // A terminal the program table does not know, or whose process nobody can
  // tell (one over TCP), still must not get Ctrl+V or Ctrl+Z: its window
  // class tells.
  const bool known_terminal = app.exe && is_terminal(app.exe);
  if (!known_terminal && app.window_class && is_terminal_window_class(*app.window_class)) {
    // An unknown "myterm" with class "myterm Myterm" gets program "myterm" and exe the shared
    // terminal counterpart. The real name is kept for display and launcher lookup.
    if (!app.program) app.program = app.exe;
    app.exe = std::string(kTerminalCounterpart);
  }
  // Either a listed Chromium browser, or any process with the resource pack mapped; pid 0 is not
  // probed.
  app.chromium = (app.exe && is_chromium_browser(*app.exe)) ||
                 (pid != 0 && desktop.process_maps_file(pid, kChromiumResourcePack));
  if (app.exe && is_browser(*app.exe)) {
    // Only browser titles are read. An empty title stays absent, and a non-empty one is cleaned to
    // valid UTF-8 before being kept.
    if (auto title = desktop.window_title(app.window); title && !title->empty()) app.title = json::clean_utf8(*title);
  }
  return app;
}

bool is_browser(std::string_view exe) { return contains(kBrowsers, exe); }

bool is_chromium_browser(std::string_view exe) {
  // The browsers built on Chromium: they take a shortcut's letter by the
  // position of its key, and may read a paste at the keystroke as well as
  // when the page pastes.
  constexpr std::array kChromium{"chrome.exe"sv, "msedge.exe"sv, "brave.exe"sv,
                                 "opera.exe"sv,  "vivaldi.exe"sv, "arc.exe"sv};
  return contains(kChromium, exe);
}

// An absent name counts as a terminal.
bool is_terminal(const std::optional<std::string>& exe) { return !exe || contains(kTerminals, *exe); }

// Returns the app of the earliest table row any piece matches, or none for an absent title.
std::optional<WebApp> web_app_from_title(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  const std::vector<std::string> pieces = title_pieces(*title);
  for (const WebAppRow& row : web_app_table())
    for (const std::string& piece : pieces)
      if (std::find(row.keys.begin(), row.keys.end(), piece) != row.keys.end()) return row.app;
  return std::nullopt;
}

std::optional<std::string> app_display_name(const FocusedApp& app, std::span<const platform::Launcher> launchers) {
  // No exe means nothing is known, not even a file name.
  if (!app.exe) return std::nullopt;
  if (const auto web_app = browser_web_app(app)) return std::string(web_app->name);
  // The platform's own program name is used when it differs from the counterpart.
  const std::string& program = app.program.value_or(*app.exe);
  // A launcher with an empty Name is passed over, not shown as an empty string.
  if (const platform::Launcher* launcher = launcher_of(launchers, program, app.window_class);
      launcher && !launcher->name.empty())
    return launcher->name;
  // The counterpart's friendly name is for that very program only: gedit
  // is not "Notepad".
  if (!app.program) {
    for (const auto& [exe, name] : kFriendlyNames)
      if (exe == *app.exe) return std::string(name);
  }
  std::string_view base = program;
  // Drops ".exe" and upper-cases the first code point through ICU's root locale. For example
  // "sublime_text.exe" gives "Sublime_text", and an empty base gives an empty name.
  if (base.ends_with(".exe")) base.remove_suffix(4);
  if (base.empty()) return std::string();
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(base.data(), static_cast<int32_t>(base.size())));
  // moveIndex32 steps one whole code point, so a surrogate pair stays together.
  const int32_t first_end = u.moveIndex32(0, 1);
  icu::UnicodeString first = u.tempSubString(0, first_end);
  return to_utf8(first.toUpper(icu::Locale::getRoot())) + to_utf8(u.tempSubString(first_end));
}

// A browser whose title names no web app falls through to the lists. Browsers are in none of them,
// so it counts as other.
Category app_category(const FocusedApp& app) {
  if (!app.exe) return Category::other;
  if (const auto web_app = browser_web_app(app)) return web_app->category;
  const std::string& exe = *app.exe;
  if (contains(kEmail, exe)) return Category::email;
  if (contains(kMessaging, exe)) return Category::messaging;
  if (contains(kDocuments, exe)) return Category::documents;
  if (contains(kCode, exe)) return Category::code;
  // Only reached when no exact list matched.
  for (std::string_view prefix : kCodePrefixes)
    if (exe.starts_with(prefix)) return Category::code;
  return Category::other;
}

}  // namespace qm
