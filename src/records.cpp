/*
 * Reads JSON text into typed records and writes records back as compact JSON. Each reader opens
 * the value with json::Fields::open, naming the record and its fields. It reads each field through
 * a json::RecordReader, whose finish returns either success or the error that replaces the partial
 * record. The parse_ functions first parse the text, then run one reader. Writers build
 * nlohmann::ordered_json, so keys come out in the order they are set. placement_order reorders a
 * package's files so the .onnx ones come last.
 */
#include "records.hpp"

#include <algorithm>

namespace qm {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json or_null(const std::optional<T>& value) {
  // An empty optional is written as JSON null, so the key is still present.
  return value ? Json(*value) : Json(nullptr);
}

// Merges the lambdas passed to it into one visitor for std::visit.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

std::expected<ModelFile, std::string> read_model_file(const json::Value& value) {
  auto fields = json::Fields::open(value, "ModelFile", {"name", "size", "sha256", "blob"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  ModelFile file;
  // The model list comes from outside: its errors say where they are.
  json::RecordReader read(*fields, json::Places::named);
  read.required("name", file.name, json::read_string);
  read.required("size", file.size, json::read_u64);
  read.required("sha256", file.sha256, json::read_string);
  read.required("blob", file.blob, json::read_string);
  // finish consumes the reader; its error is returned instead of a partly filled record.
  if (auto done = std::move(read).finish(); !done) return std::unexpected(std::move(done.error()));
  return file;
}

std::expected<std::vector<ModelFile>, std::string> read_model_files(const json::Value& value) {
  // Reads each array element with read_model_file, with errors naming their place as the other
  // model-list readers do.
  return json::read_array(value, read_model_file, json::Places::named);
}

std::expected<Package, std::string> read_package(const json::Value& value) {
  auto fields = json::Fields::open(value, "Package", {"files"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  Package package;
  json::RecordReader read(*fields, json::Places::named);
  read.required("files", package.files, read_model_files);
  if (auto done = std::move(read).finish(); !done) return std::unexpected(std::move(done.error()));
  return package;
}

// Parses `text` and reads it with `read`.
template <class Record>
std::expected<Record, std::string> parse_record(std::string_view text,
                                                std::expected<Record, std::string> (*read)(const json::Value&)) {
  // A JSON syntax error is passed on unchanged; otherwise read alone decides.
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read(*value);
}

std::expected<SavedSession, std::string> read_saved_session(const json::Value& value) {
  auto fields = json::Fields::open(value, "SavedSession", {"refresh_token", "user_id", "email", "service"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  SavedSession session;
  // Built without json::Places::named, unlike the model-list readers.
  json::RecordReader read(*fields);
  read.required("refresh_token", session.refresh_token, json::read_string);
  read.required("user_id", session.user_id, json::read_string);
  // email and service may be absent, which leaves them empty.
  read.optional("email", session.email, json::read_string);
  read.optional("service", session.service, json::read_string);
  if (auto done = std::move(read).finish(); !done) return std::unexpected(std::move(done.error()));
  return session;
}

std::expected<Pending, std::string> read_pending(const json::Value& value) {
  auto fields = json::Fields::open(value, "Pending", {"verifier", "started_at"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  Pending pending;
  json::RecordReader read(*fields);
  read.required("verifier", pending.verifier, json::read_string);
  read.required("started_at", pending.started_at, json::read_u64);
  if (auto done = std::move(read).finish(); !done) return std::unexpected(std::move(done.error()));
  return pending;
}

}  // namespace

std::expected<Manifest, std::string> read_manifest(const json::Value& value) {
  auto fields = json::Fields::open(value, "Manifest", {"schema", "punctuation"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  Manifest manifest;
  json::RecordReader read(*fields, json::Places::named);
  read.required("schema", manifest.schema, json::read_u32);
  // A manifest without a punctuation package still reads.
  read.optional("punctuation", manifest.punctuation, read_package);
  if (auto done = std::move(read).finish(); !done) return std::unexpected(std::move(done.error()));
  return manifest;
}

namespace {

Json account_fields(std::string_view kind, const AccountView& view) {
  Json out = Json::object();
  // The kind key is written only when kind is non-empty. account_view_json passes an empty kind
  // and so has none, while a state notice gets "state".
  if (!kind.empty()) out["kind"] = kind;
  out["signed_in"] = view.signed_in;
  out["email"] = or_null(view.email);
  return out;
}

}  // namespace

std::string account_view_json(const AccountView& view) { return json::dump_compact(account_fields({}, view)); }

// A message notice comes out as {"kind":"message","ok":...,"text":...}; a state notice carries the
// account's fields under kind "state".
std::string notice_json(const Notice& notice) {
  return json::dump_compact(std::visit(Overloaded{
                                           [](const AccountStateNotice& state) {
                                             return account_fields("state", state.account);
                                           },
                                           [](const AccountMessageNotice& message) {
                                             Json out = Json::object();
                                             out["kind"] = "message";
                                             out["ok"] = message.ok;
                                             out["text"] = message.text;
                                             return out;
                                           },
                                       },
                                       notice));
}

std::string clip_consent_json(const ClipConsent& consent) {
  Json out = Json::object();
  out["version"] = consent.version;
  out["summary"] = consent.summary;
  out["details"] = consent.details;
  return json::dump_compact(out);
}

// Same object as update_status_value, dumped compactly.
std::string update_status_json(const UpdateStatus& status) { return json::dump_compact(update_status_value(status)); }

nlohmann::ordered_json update_status_value(const UpdateStatus& status) {
  Json out = Json::object();
  // Each alternative writes state first. A download of unknown size gives
  // {"state":"downloading","done":N,"total":null}.
  std::visit(Overloaded{
                 [&](const UpdateUpToDate&) { out["state"] = "up_to_date"; },
                 [&](const UpdateAvailable& available) {
                   out["state"] = "available";
                   out["version"] = available.version;
                   out["notes"] = or_null(available.notes);
                 },
                 [&](const UpdateDownloading& downloading) {
                   out["state"] = "downloading";
                   out["done"] = downloading.done;
                   out["total"] = or_null(downloading.total);
                 },
                 [&](const UpdateInstalling&) { out["state"] = "installing"; },
                 [&](const UpdateFailed& failed) {
                   out["state"] = "failed";
                   out["message"] = failed.message;
                 },
             },
             status);
  return out;
}

std::string saved_session_json(const SavedSession& session) {
  Json out = Json::object();
  out["refresh_token"] = session.refresh_token;
  out["user_id"] = session.user_id;
  // An absent email is written as null, but an absent service leaves its key out.
  // read_saved_session takes both forms as absent.
  out["email"] = or_null(session.email);
  if (session.service) out["service"] = *session.service;
  return json::dump_compact(out);
}

std::string pending_sign_in_json(const Pending& pending) {
  Json out = Json::object();
  out["verifier"] = pending.verifier;
  out["started_at"] = pending.started_at;
  return json::dump_compact(out);
}

std::expected<SavedSession, std::string> parse_saved_session(std::string_view text) {
  return parse_record(text, &read_saved_session);
}

std::expected<Pending, std::string> parse_pending_sign_in(std::string_view text) {
  return parse_record(text, &read_pending);
}

std::expected<Manifest, std::string> parse_manifest(std::string_view bytes) { return parse_record(bytes, &read_manifest); }

std::vector<ModelFile> placement_order(std::vector<ModelFile> files) {
  // stable_partition keeps the order within each group. For [model.onnx, tokenizer.json,
  // config.json] it gives [tokenizer.json, config.json, model.onnx].
  std::ranges::stable_partition(files, [](const ModelFile& file) { return !file.name.ends_with(".onnx"); });
  return files;
}

}  // namespace qm
