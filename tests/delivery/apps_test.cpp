/*
 * Tests how the focused program is recognised on a simulated desktop. read_focused_app takes the
 * foreground window's image path and window class and fills a FocusedApp with a lowercased exe
 * name, a title kept for browsers only, and the window and focus ids. app_display_name,
 * app_category and is_terminal then turn that into a label, a category and a terminal flag.
 * Programs of this platform are given a counterpart's exe name, which decides the category, while
 * desktop launchers and browser titles can supply the display name.
 */
#include "apps.hpp"

#include <gtest/gtest.h>

#include "platform/sim/sim_desktop.hpp"

namespace qm {
namespace {

using platform::sim::SimDesktop;

TEST(FocusedApp, ReadsWindowControlProgramAndBrowserTitle) {
  SimDesktop desktop;
  // A Windows-style path still yields only its lowercased last component; the focus id is expected
  // to be the window id plus one in SimDesktop.
  const auto word = desktop.open_window(R"(C:\Program Files\Microsoft Office\root\Office16\WINWORD.EXE)", "Report");
  FocusedApp app = read_focused_app(desktop);
  EXPECT_EQ(app.exe, "winword.exe");
  EXPECT_EQ(app.title, std::nullopt) << "titles are read for browsers only";
  EXPECT_EQ(app.window, word);
  EXPECT_EQ(app.focus, word + 1);
  EXPECT_EQ(app_display_name(app), "Word");
  EXPECT_EQ(app_category(app), Category::documents);

  // A chromium binary maps to chrome.exe, so its title is kept, and the "Gmail" in it overrides
  // both the name and the category.
  desktop.open_window("/usr/lib/chromium/chromium", "Inbox (3) - Gmail - Google Chrome");
  app = read_focused_app(desktop);
  EXPECT_EQ(app.exe, "chrome.exe");
  EXPECT_EQ(app.title, "Inbox (3) - Gmail - Google Chrome");
  EXPECT_EQ(app_display_name(app), "Gmail");
  EXPECT_EQ(app_category(app), Category::email);
}

TEST(FocusedApp, NoForegroundWindowOrUnopenableProcessIsUnknown) {
  SimDesktop desktop;
  // With no foreground window every field stays empty, yet is_terminal of the missing exe is
  // expected to be true.
  FocusedApp none = read_focused_app(desktop);
  EXPECT_EQ(none, FocusedApp{});
  EXPECT_EQ(app_display_name(none), std::nullopt);
  EXPECT_EQ(app_category(none), Category::other);
  EXPECT_TRUE(is_terminal(none.exe));

  const auto window = desktop.open_window("/usr/bin/gedit");
  // The process cannot be opened, so the exe stays unknown, but the window and focus ids are still
  // read.
  desktop.make_unopenable(window);
  const FocusedApp closed = read_focused_app(desktop);
  EXPECT_EQ(closed.exe, std::nullopt);
  EXPECT_EQ(closed.window, window);
  EXPECT_EQ(closed.focus, window + 1);
}

TEST(FocusedApp, TerminalsAreKnownByWindowClassWhenTheProgramIsNot) {
  // Each string holds a window's instance and class names, as X11 reports them; only the terminal
  // emulators map to true.
  const std::vector<std::pair<std::string, bool>> classes{
      {"urxvt URxvt", true},        {"sakura Sakura", true},      {"kgx org.gnome.Console", true},
      {"xterm XTerm", true},        {"cool-retro-term cool-retro-term", true},
      {"lxterminal Lxterminal", true}, {"guake Guake", true},    {"mousepad Mousepad", false},
      {"featherpad FeatherPad", false}, {"navigator Firefox", false}, {"code Code", false},
  };
  for (const auto& [window_class, terminal] : classes) EXPECT_EQ(is_terminal_window_class(window_class), terminal) << window_class;

  SimDesktop desktop;
  // The image path is unknown here, so only the window class decides: a terminal class gives
  // windowsterminal.exe, and any other class falls back to the file name as it stands.
  const auto window = desktop.open_window("/opt/custom/shell-window");
  desktop.set_window_class(window, "urxvt URxvt");
  EXPECT_EQ(read_focused_app(desktop).exe, "windowsterminal.exe");
  desktop.set_window_class(window, "notes Notes");
  EXPECT_EQ(read_focused_app(desktop).exe, "shell-window");
}

TEST(FocusedApp, ProgramsOfThisPlatformTakeTheirCounterpartsName) {
  // An unmapped Linux binary keeps its bare name with no .exe added, while urxvtd and soffice.bin
  // reach their counterparts.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/usr/lib/firefox-esr/firefox-esr", "firefox.exe"},
      {"/usr/libexec/gnome-terminal-server", "windowsterminal.exe"},
      {"/usr/bin/xterm", "windowsterminal.exe"},
      {"/usr/bin/urxvtd", "windowsterminal.exe"},
      {"/usr/bin/sakura", "windowsterminal.exe"},
      {"/usr/bin/alacritty", "alacritty.exe"},
      {"/usr/share/code/code", "code.exe"},
      {"/usr/share/discord/Discord", "discord.exe"},
      {"/usr/lib/libreoffice/program/soffice.bin", "winword.exe"},
      {"/usr/bin/some-tool", "some-tool"},
      {"C:\\Apps\\Notepad++.EXE", "notepad++.exe"},
  };
  for (const auto& [path, exe] : cases) EXPECT_EQ(exe_name_from_image(path), exe) << path;
}

// History names a program of this platform as the desktop does, while its
// counterpart still gives the category and the style's key.
TEST(FocusedApp, ProgramsOfThisPlatformKeepTheirOwnNames) {
  using platform::Launcher;
  // The last field is false only for the hidden pavucontrol launcher, whose "(hidden)" name must
  // never appear; the third field, when set, is matched against the window class.
  const std::vector<Launcher> launchers{
      {"chromium", "chromium", "", "Chromium", true},
      {"debian-xterm", "xterm", "XTerm", "XTerm", true},
      {"libreoffice-calc", "libreoffice", "libreoffice-calc", "LibreOffice Calc", true},
      {"libreoffice-writer", "libreoffice", "libreoffice-writer", "LibreOffice Writer", true},
      {"org.gnome.gedit", "gedit", "", "Text Editor", true},
      {"org.xfce.mousepad", "mousepad", "", "Mousepad", true},
      {"org.xfce.mousepad-settings", "mousepad", "", "Text Editor Settings", true},
      {"pavucontrol", "pavucontrol", "", "Volume Control (hidden)", false},
      {"pavucontrol-shown", "pavucontrol", "", "Volume Control", true},
  };
  struct Case {
    std::string image;
    std::string window_class;
    std::string title;
    std::string exe;
    std::string name;
    Category category;
  };
  // Expected names show the order of lookup: a matching launcher such as Text Editor or
  // LibreOffice Writer wins, a browser title's web app beats the launcher's Chromium, and without
  // a launcher the capitalised image name is used, as in Kate and My-shell.
  const std::vector<Case> cases{
      {"/usr/bin/gedit", "gedit Gedit", "", "notepad.exe", "Text Editor", Category::documents},
      {"/usr/bin/mousepad", "mousepad Mousepad", "", "notepad.exe", "Mousepad", Category::documents},
      {"/usr/bin/kate", "kate kate", "", "notepad.exe", "Kate", Category::documents},  // no launcher
      {"/usr/lib/libreoffice/program/soffice.bin", "libreoffice libreoffice-writer", "", "winword.exe",
       "LibreOffice Writer", Category::documents},
      {"/usr/bin/evolution", "", "", "outlook.exe", "Evolution", Category::email},
      {"/usr/lib/chromium/chromium", "chromium Chromium", "New Tab - Chromium", "chrome.exe", "Chromium",
       Category::other},
      {"/usr/lib/chromium/chromium", "chromium Chromium", "Inbox - Gmail - Chromium", "chrome.exe", "Gmail",
       Category::email},
      {"/opt/custom/my-shell", "xterm XTerm", "", "windowsterminal.exe", "XTerm", Category::code},
      {"/opt/custom/my-shell", "urxvt URxvt", "", "windowsterminal.exe", "My-shell", Category::code},
      {"/usr/bin/pavucontrol", "", "", "pavucontrol", "Volume Control", Category::other},  // menus first
      {R"(C:\Program Files\Microsoft Office\root\Office16\WINWORD.EXE)", "", "", "winword.exe", "Word",
       Category::documents},
  };
  for (const Case& c : cases) {
    // A fresh desktop for each case keeps windows and launchers from one case out of the next.
    SimDesktop desktop;
    desktop.set_launchers(launchers);
    const auto window = desktop.open_window(c.image, c.title);
    if (!c.window_class.empty()) desktop.set_window_class(window, c.window_class);
    const FocusedApp app = read_focused_app(desktop);
    EXPECT_EQ(app.exe, c.exe) << c.image;
    EXPECT_EQ(app_display_name(app, desktop.launchers()), c.name) << c.image << " " << c.window_class;
    EXPECT_EQ(app_category(app), c.category) << c.image;
  }
}

TEST(FocusedApp, BrowserTitlesNameWebApps) {
  struct Case {
    std::optional<std::string> title;
    std::optional<std::string_view> name;
  };
  // Titles split on spaces, hyphens and other punctuation, including an em dash, a middle dot and
  // a bullet. Only whole words match, case-insensitively, and the table's order decides between
  // two matches.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt},
      {"Chat", std::nullopt},  // "chat" alone is not Google Chat
      {"Google Chat - Chrome", "Google Chat"},
      {"notion | gmail", "Notion"},  // the earlier row wins whatever the order in the title
      {"gmail \u2014 notion", "Notion"},
      {"follow-up - Outlook", "Outlook"},  // a hyphen inside a word splits too
      {"  WhatsApp Web \u00b7 x", "WhatsApp"},
      {"Slack\u2022", "Slack"},
      {"My Slacker page", std::nullopt},  // no substring matches
  };
  for (const auto& c : cases) {
    const auto app = web_app_from_title(c.title);
    EXPECT_EQ(app ? std::optional(app->name) : std::nullopt, c.name) << c.title.value_or("(none)");
  }
}

TEST(FocusedApp, DisplayNamesCategoriesAndTerminals) {
  struct Case {
    std::string exe;
    std::optional<std::string> title;
    std::string name;
    Category category;
    bool terminal;
  };
  // A name without .exe is capitalised as it stands, with non-ASCII letters too, so é becomes É; a
  // bare ".exe" gives an empty name. "idea" counts as code where "ide" does not, and conhost is a
  // terminal whose category stays other.
  const std::vector<Case> cases{
      {"chrome.exe", "Chat", "Chrome", Category::other, false},
      {"brave.exe", "Some page", "Brave", Category::other, false},
      {".exe", std::nullopt, "", Category::other, false},
      {"mytool", std::nullopt, "Mytool", Category::other, false},
      {"\u00e9diteur.exe", std::nullopt, "\u00c9diteur", Category::other, false},
      {"conhost.exe", std::nullopt, "Conhost", Category::other, true},
      {"windowsterminal.exe", std::nullopt, "Terminal", Category::code, true},
      {"rubymine64.exe", std::nullopt, "Rubymine64", Category::code, false},
      {"datagrip64.exe", std::nullopt, "Datagrip64", Category::code, false},
      {"idea", std::nullopt, "Idea", Category::code, false},
      {"ide.exe", std::nullopt, "Ide", Category::other, false},
      {"thunderbird.exe", std::nullopt, "Thunderbird", Category::email, false},
      {"telegram.exe", std::nullopt, "Telegram", Category::messaging, false},
      {"obsidian.exe", std::nullopt, "Obsidian", Category::documents, false},
  };
  for (const auto& c : cases) {
    // The ids 1 and 2 only fill the window and focus fields; none of these checks depend on them.
    const FocusedApp app{c.exe, c.title, 1, 2};
    EXPECT_EQ(app_display_name(app), c.name) << c.exe;
    EXPECT_EQ(app_category(app), c.category) << c.exe;
    EXPECT_EQ(is_terminal(app.exe), c.terminal) << c.exe;
  }
}

}  // namespace
}  // namespace qm
