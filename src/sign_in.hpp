#pragma once
// Signing in in the browser or with an e-mail link. Both use PKCE (S256):
// the verifier stays in the pending record on this computer, only its
// challenge travels, and the callback "quillmarsh://auth-callback?code=…"
// is exchanged with the verifier for a session.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts.hpp"

namespace qm {

inline constexpr std::string_view kAuthRedirect = "quillmarsh://auth-callback";
// A pending sign-in is usable for this long after it started.
inline constexpr std::uint64_t kPendingLifetimeSeconds = 3600;
// The longest refusal text from a callback that reaches the pages.
inline constexpr std::size_t kRefusalTextLimit = 500;

// 32 random bytes in base64url without padding: 43 characters.
std::string make_pkce_verifier(platform::RandomSource& random);
// base64url(SHA-256(verifier)): 43 characters.
std::string pkce_challenge(std::string_view verifier);

// Saves a new pending sign-in and returns the authorize address to open.
std::string build_authorize_url(Accounts& accounts);

// Asks the service to mail a sign-in link to `email`; saves the pending
// sign-in once the service accepted. Blocking. The error is the sentence.
std::expected<void, std::string> account_email(Accounts& accounts, std::string_view email);

// The form-decoded value of the first query pair named `name` of a parsed
// callback address (the fragment is not read); none when there is none or
// the address does not parse.
std::optional<std::string> callback_query_param(std::string_view url, std::string_view name);

// Completes a sign-in from its callback address: stores the session and
// sends the notices (state, then "You’re signed in."), or sends the failure
// as a message notice. Then `show_main_window`. Blocking.
void complete_sign_in_from_callback(Accounts& accounts, const std::string& url,
                                    const std::function<void()>& show_main_window);

}  // namespace qm
