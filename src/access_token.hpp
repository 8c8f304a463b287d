#pragma once
// What the program's servers are called with: the signed-in account's access
// token. Dictation streams and improve requests ask for it; the sign-in state
// provides it.
#include <optional>
#include <string>

namespace qm {

// The signed-in account: its access token while it has more than 5 s to live.
class AccessTokenSource {
 public:
  virtual ~AccessTokenSource() = default;
  virtual std::optional<std::string> valid_access_token() = 0;
};

}  // namespace qm
