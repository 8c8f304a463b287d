#pragma once
// Environment variables the program sets for itself alone. The programs it
// starts (a browser, a sound panel, its own next version) get the user's
// environment as it was.
#include <optional>
#include <string>
#include <vector>

namespace qm {

// Sets `name` to `value` in this process's environment and remembers the
// user's own value (none when it was unset). Call it before other threads
// start: changing the environment races with every getenv.
void set_for_this_process_only(const std::string& name, const std::string& value);

struct UserVariable {
  std::string name;
  std::optional<std::string> value;  // none: the user had it unset
};
// Each variable set for this process only, with the user's own value.
std::vector<UserVariable> user_values_of_own_variables();

// This process's environment ("NAME=value" entries) with the user's own
// values back: the environment for a program it starts.
std::vector<std::string> environment_for_programs();

}  // namespace qm
