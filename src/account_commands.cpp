#include "account_commands.hpp"

#include "account_api.hpp"
#include "accounts.hpp"
#include "lib.hpp"
#include "platform/folders.hpp"
#include "sign_in.hpp"

namespace qm {

void wire_account_commands(Dispatcher& dispatcher) {
  // The first look of a page shows the state as it is: it waits while the
  // saved session is read.
  dispatcher.wire("account_state", [](Accounts& accounts) {
    accounts.wait_until_known();
    return nlohmann::ordered_json::parse(account_view_json(accounts.view()));
  });
  dispatcher.wire("account_google", [](App& app, Accounts& accounts) -> std::expected<void, std::string> {
    // The pending sign-in stays saved whether or not the browser opens.
    const std::string url = build_authorize_url(accounts);
    if (auto opened = app.shell().opener().open_url(url); !opened)
      return std::unexpected("Could not open the browser: " + opened.error());
    return {};
  });
  dispatcher.wire("account_email", [](Accounts& accounts, std::string email) { return account_email(accounts, email); });
  dispatcher.wire("account_sign_out", [](Accounts& accounts) { accounts.sign_out(); });
  dispatcher.wire("account_export", [](App&, Dictations& dictations, Accounts& accounts) {
    return account_export(accounts, dictations, [] { return platform::downloads_or_home_folder(); });
  });
  dispatcher.wire("account_delete",
                  [](Dictations& dictations, Accounts& accounts) { return account_delete(accounts, dictations); });
}

}  // namespace qm
