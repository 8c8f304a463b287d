/*
 * Reads and writes the insert settings command value. The reader accepts an object or a
 * two-element sequence, requires both fields and returns the first error it meets. The writer
 * gives the method by its name.
 */
#include "insert_settings.hpp"

namespace qm {

std::expected<InsertSettings, std::string> read_insert_settings_arg(const json::Value& value) {
  // allow_sequence lets the array form [enabled, method] fill the listed keys in order.
  auto fields = json::Fields::open(value, "InsertSettings", {"enabled", "method"}, /*allow_sequence=*/true);
  if (!fields) return std::unexpected(fields.error());
  auto enabled_field = fields->require("enabled");
  if (!enabled_field) return std::unexpected(enabled_field.error());
  auto enabled = json::read_bool(**enabled_field);
  if (!enabled) return std::unexpected(enabled.error());
  auto method_field = fields->require("method");
  if (!method_field) return std::unexpected(method_field.error());
  auto method = read_insert_method(**method_field);
  if (!method) return std::unexpected(method.error());
  return InsertSettings{*enabled, *method};
}

nlohmann::ordered_json insert_settings_to_json(const InsertSettings& settings) {
  return {{"enabled", settings.enabled}, {"method", to_name(settings.method)}};
}

}  // namespace qm
