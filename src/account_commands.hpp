#pragma once
// The account commands of the pages: the sign-in state, signing in in the
// browser or by e-mail, signing out, the data export and the account's
// deletion.
#include "dispatcher.hpp"

namespace qm {

void wire_account_commands(Dispatcher& dispatcher);

}  // namespace qm
