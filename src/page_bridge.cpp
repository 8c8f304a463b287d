/*
 * Applies the page-bridge rules: builds page addresses and decides origin, call permission,
 * navigation and service replies. It does so by matching a parsed address's scheme, host, port and
 * userinfo against the program's own origin, and against the development server's in development
 * builds.
 */
#include "page_bridge.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>

#include "addresses.hpp"
#include "app_identity.hpp"

namespace qm {
namespace {

// The development server, in development builds only: the pages then come
// from it, with live reloading, instead of from the program.
#ifdef QM_DEVELOPMENT_SERVER
constexpr std::string_view kDevelopmentServer = QM_DEVELOPMENT_SERVER;
#endif

bool same_origin(const boost::urls::url_view& url, std::string_view scheme, std::string_view host,
                 std::string_view port) {
  return url.scheme() == scheme && url.host_type() != boost::urls::host_type::none && url.encoded_host() == host &&
         url.port() == port && !url.has_userinfo();
}

}  // namespace

std::string page_address(std::string_view page) {
#ifdef QM_DEVELOPMENT_SERVER
  return fmt::format("{}{}", kDevelopmentServer, page);
#else
  return fmt::format("{}://{}/{}", kPageScheme, kPageHost, page);
#endif
}

bool is_own_page(std::string_view uri) {
  auto url = parse_address(uri);
  if (!url) return false;
  if (same_origin(*url, kPageScheme, kPageHost, "")) return true;
#ifdef QM_DEVELOPMENT_SERVER
  // The development server's address is parsed again at each call, and its own scheme, host and
  // port form the second accepted origin.
  if (auto server = parse_address(kDevelopmentServer);
      server && same_origin(*url, server->scheme(), server->encoded_host(), server->port()))
    return true;
#endif
  return false;
}

bool accepts_calls(std::string_view window_label, std::string_view uri) {
  return (window_label == "main" || window_label == "pill") && is_own_page(uri);
}

Navigation decide_navigation(std::string_view uri, bool followed_by_user) {
  if (is_own_page(uri)) return Navigation::allow;
  // A navigation the user did not start is refused before any scheme is looked at.
  if (!followed_by_user) return Navigation::refuse;
  // Only addresses a browser or mail program should open leave the program.
  auto url = boost::urls::parse_uri(uri);
  if (!url) return Navigation::refuse;
  static constexpr std::array<std::string_view, 3> kExternal{"http", "https", "mailto"};
  for (auto scheme : kExternal) {
    if (url->scheme() == scheme) return Navigation::open_externally;
  }
  return Navigation::refuse;
}

std::expected<std::string, std::string> answer_service(std::string_view name) {
  if (name == "app_version") return std::string(kAppVersion);
  return std::unexpected(fmt::format("The page service {} is not available.", name));
}

}  // namespace qm
