// The switches only tests use. This file is compiled twice: with
// QM_TEST_SWITCHES into the test build (quillmarsh-test, the test suites
// and benchmarks), without into the program users run, which therefore
// honours none of QUILLMARSH_TEST_XTEST_IS_REAL, QUILLMARSH_TEST_SLOW_EXIT_MS
// and --automation.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "platform/input.hpp"
#include "platform/linux/automation.hpp"
#include "platform/linux/gtk_shell.hpp"

namespace qm::platform {

InputHookOptions input_hook_options_from_environment() {
  InputHookOptions options;
#ifdef QM_TEST_SWITCHES
  if (const char* value = std::getenv("QUILLMARSH_TEST_XTEST_IS_REAL"); value && std::string_view(value) == "1")
    options.injected_counts_as_real = true;
#endif
  return options;
}

namespace gtk {

std::unique_ptr<Automation> automation_for_launch([[maybe_unused]] const std::vector<std::string>& args) {
#ifdef QM_TEST_SWITCHES
  if (std::ranges::find(args, kAutomationArgument) != args.end()) return make_webdriver_automation();
#endif
  return nullptr;
}

std::chrono::milliseconds slow_exit_for_tests() {
#ifdef QM_TEST_SWITCHES
  if (const char* value = std::getenv("QUILLMARSH_TEST_SLOW_EXIT_MS")) {
    unsigned ms = 0;
    const std::string_view text(value);
    if (std::from_chars(text.data(), text.data() + text.size(), ms).ptr == text.data() + text.size())
      return std::chrono::milliseconds(ms);
  }
#endif
  return std::chrono::milliseconds(0);
}

}  // namespace gtk
}  // namespace qm::platform
