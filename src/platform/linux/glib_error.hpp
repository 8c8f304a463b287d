#pragma once
// GLib's errors as our sentences.
#include <glib.h>

#include <string>

namespace qm::platform {

// The error's message, freeing the error; "unknown error" without one.
inline std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace qm::platform
