#pragma once
// Who this program is: the names every subsystem uses for itself.
#include <string_view>

namespace qm {

inline constexpr std::string_view kAppName = "Quillmarsh";
inline constexpr std::string_view kAppVersion = "0.1.1";
// Names the per-user folders and the single-instance objects.
inline constexpr std::string_view kAppIdentifier = "com.quillmarsh.windows";
// Where users send reports (the settings page's help names it too).
inline constexpr std::string_view kSupportAddress = "support@quillmarsh.app";

}  // namespace qm
