/*
 * Remembers, for each variable changed for this process alone, the value the user had before the
 * first change. It then rebuilds a child program's environment by dropping those variables from
 * environ and appending the remembered user values, so a variable the user had unset stays out.
 */
#include "process_environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace qm {
namespace {

std::mutex own_mutex;
std::vector<UserVariable> own;  // guarded by own_mutex

}  // namespace

void set_for_this_process_only(const std::string& name, const std::string& value) {
  std::lock_guard lock(own_mutex);
  // Only the first change of a name records the user's value; a later change would otherwise
  // record this process's own value.
  if (std::ranges::none_of(own, [&](const UserVariable& v) { return v.name == name; })) {
    const char* user = std::getenv(name.c_str());
    own.push_back({name, user ? std::optional<std::string>(user) : std::nullopt});
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<UserVariable> user_values_of_own_variables() {
  std::lock_guard lock(own_mutex);
  return own;
}

std::vector<std::string> environment_for_programs() {
  const auto variables = user_values_of_own_variables();
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::ranges::none_of(variables, [&](const UserVariable& v) { return v.name == name; }))
      entries.emplace_back(text);
  }
  for (const UserVariable& variable : variables)
    if (variable.value) entries.push_back(variable.name + "=" + *variable.value);
  return entries;
}

}  // namespace qm
