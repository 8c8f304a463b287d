#pragma once
// The wording the user agrees to before a recording is shared, and its
// version, which travels with every shared clip.
#include <string_view>

#include "records.hpp"

namespace qm {

inline constexpr std::string_view kClipConsentVersion = "2026-10-16";

// The version, the summary shown beside the agreement box, and the details.
const ClipConsent& clip_consent();

}  // namespace qm
