#pragma once
// The client of the hosted authentication service: its settings, the one
// request operation every call goes through, the token request, and the
// sign-in failures with the sentences the user sees.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"
#include "platform/clock.hpp"

namespace qm {

struct AuthConfig {
  std::string url;  // the service's base address
  std::string key;  // the project's publishable key; never logged
};

// One signed-in session as the program holds it in memory.
struct Session {
  std::string refresh_token;
  std::string user_id;
  std::optional<std::string> access_token;  // none for a restored session until its first renewal
  std::optional<std::string> email;
  std::uint64_t expires_at = 0;  // unix seconds; 0 for a restored session
  bool operator==(const Session&) const = default;
};

struct AuthError {
  enum class Kind { expired, refused, link_not_started_here, no_connection, answered };
  Kind kind = Kind::expired;
  std::string text;      // refused, no_connection: the text; answered: the message
  std::uint16_t status = 0;  // answered
  bool operator==(const AuthError&) const = default;

  static AuthError expired() { return {Kind::expired, {}, 0}; }
  static AuthError refused(std::string text) { return {Kind::refused, std::move(text), 0}; }
  static AuthError link_not_started_here() { return {Kind::link_not_started_here, {}, 0}; }
  static AuthError no_connection(std::string text) { return {Kind::no_connection, std::move(text), 0}; }
  static AuthError answered(std::uint16_t status, std::string message) {
    return {Kind::answered, std::move(message), status};
  }
};

// The sentence that commands return and notices show.
std::string auth_error_text(const AuthError& error);

// The built-in service address and key (build settings).
AuthConfig builtin_auth_config();

// The variable's value without Unicode white space at both ends; none when
// it is unset, not valid UTF-8 or blank.
std::optional<std::string> read_trimmed_env_setting(const char* name);

// QUILLMARSH_SUPABASE_URL and QUILLMARSH_SUPABASE_KEY over the built-in
// values. The address must be a server address read whole
// (read_server_address), and a plain http one is taken only for this
// machine: any other is logged and the built-in address used, since every
// request carries the key and the session's tokens.
AuthConfig load_auth_config();

// The service's address as a session remembers it: `url` without its
// trailing slashes.
std::string auth_service_address(const AuthConfig& config);
// Whether `config` names the built-in service.
bool is_builtin_auth_service(const AuthConfig& config);

// The service's address, "/auth/v1/", the endpoint and the query pairs
// form-encoded in order.
std::string auth_endpoint_url(const AuthConfig& config, std::string_view endpoint,
                              const std::vector<std::pair<std::string, std::string>>& query);

// A copy of the member when `value` is an object whose member is a string.
std::optional<std::string> json_string_field(const json::Value& value, std::string_view name);

struct AuthClientOptions {
  std::chrono::milliseconds total_timeout{15000};
};

// The one client of the service; its requests are blocking and may run on
// several threads at once.
class AuthClient {
 public:
  AuthClient(AuthConfig config, const platform::Clock& clock, AuthClientOptions options = {})
      : config_(std::move(config)), clock_(clock), options_(options) {}

  const AuthConfig& config() const { return config_; }

  // POSTs `body` to `url` with the key, and the bearer token (the key when
  // none); the reply as JSON (null when empty or not JSON) for 2xx.
  std::expected<json::Value, AuthError> post(const std::string& url, const std::optional<std::string>& bearer,
                                             const nlohmann::ordered_json& body) const;

  // The token endpoint with `grant_type` ("pkce" or "refresh_token").
  std::expected<Session, AuthError> request_token(std::string_view grant_type,
                                                  const nlohmann::ordered_json& body) const;

 private:
  AuthConfig config_;
  const platform::Clock& clock_;
  AuthClientOptions options_;
};

// The reply of a failed request as the user sees it.
AuthError auth_error_from_reply(long status, const json::Value& reply);
// A token reply read into a session that expires `now` + its lifetime.
std::expected<Session, AuthError> session_from_token_reply(const json::Value& reply, std::uint64_t now);

}  // namespace qm
