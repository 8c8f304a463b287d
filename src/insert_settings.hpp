#pragma once
// How a finished dictation reaches the focused application: whether it is
// inserted at all, and by pasting or by typing. Kept in memory only; each run
// starts with the initial value.
#include <expected>
#include <string>

#include "json.hpp"
#include "settings.hpp"

namespace qm {

struct InsertSettings {
  bool enabled = true;
  InsertMethod method = InsertMethod::paste;
  bool operator==(const InsertSettings&) const = default;
};

// The command argument: {"enabled": bool, "method": name} (other keys
// ignored), or the array [enabled, method].
std::expected<InsertSettings, std::string> read_insert_settings_arg(const json::Value& value);

// {"enabled": bool, "method": "paste" | "type"}
nlohmann::ordered_json insert_settings_to_json(const InsertSettings& settings);

}  // namespace qm
