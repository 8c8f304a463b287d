#pragma once
// The account commands of the pages: the sign-in state, signing in in the
// browser or by e-mail, and signing out.
#include "dispatcher.hpp"

namespace qm {

void wire_account_commands(Dispatcher& dispatcher);

}  // namespace qm
