#pragma once
// The rules of the page bridge, apart from the web view that applies them:
// where our pages live, which pages may call the core, where a page may
// navigate, and the shell services a page may ask for.
//
// Our pages are served from a scheme of our own; only a page of that origin
// shown in one of our two windows may call commands or receive events. A
// page of any other origin (a link followed, a page loaded by mistake) gets
// neither, so it cannot reach the account or the settings.
#include <expected>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view kPageScheme = "quillmarsh-app";
inline constexpr std::string_view kPageHost = "localhost";

// The address a window loads its page from ("index.html", "pill.html").
std::string page_address(std::string_view page);

// Whether `uri` is a page of our own origin.
bool is_own_page(std::string_view uri);

// Whether a page at `uri` in the window `label` may call the core.
bool accepts_calls(std::string_view window_label, std::string_view uri);

// The sentence a refused call is rejected with.
inline constexpr std::string_view kRefusedCall = "Only Quillmarsh's own pages can call it.";

enum class Navigation {
  allow,            // stays on our origin
  open_externally,  // a link the user followed: the default browser opens it
  refuse,
};
Navigation decide_navigation(std::string_view uri, bool followed_by_user);

// A shell service asked by a page ("app_version"): its reply text, or the
// refusal.
std::expected<std::string, std::string> answer_service(std::string_view name);

}  // namespace qm
