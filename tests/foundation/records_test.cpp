/*
 * Checks the JSON writers and readers for account views and notices, clip consent, update status,
 * saved sessions, pending sign-ins and the model manifest. Writers give compact output, write
 * absent optional values as null, and replace invalid UTF-8. Readers accept unknown fields but
 * reject duplicates, wrong types, missing required fields and trailing text, with errors that name
 * the value found, the type expected and the field path. placement_order puts non-model files
 * ahead of .onnx files.
 */
#include "records.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(RecordWriters, CompactFormsWithNullsWritten) {
  // The output has no spaces, and an absent email is written as null rather than left out.
  EXPECT_EQ(account_view_json({false, std::nullopt}), R"({"signed_in":false,"email":null})");
  EXPECT_EQ(account_view_json({true, "a@b.c"}), R"({"signed_in":true,"email":"a@b.c"})");
  // A state notice writes its kind first, then the account view's fields flattened in.
  EXPECT_EQ(notice_json(AccountStateNotice{{true, std::nullopt}}), R"({"kind":"state","signed_in":true,"email":null})");
  EXPECT_EQ(notice_json(AccountMessageNotice{false, "No connection."}),
            R"({"kind":"message","ok":false,"text":"No connection."})");
  EXPECT_EQ(clip_consent_json({"2026-10-16", "s", "d"}), R"({"version":"2026-10-16","summary":"s","details":"d"})");

  // Each UpdateStatus alternative is written with its state tag first and its own fields after;
  // the largest 64-bit unsigned total is written exactly.
  const std::pair<UpdateStatus, const char*> updates[] = {
      {UpdateUpToDate{}, R"({"state":"up_to_date"})"},
      {UpdateAvailable{"0.2.0", std::nullopt}, R"({"state":"available","version":"0.2.0","notes":null})"},
      {UpdateAvailable{"0.2.0", "Faster."}, R"({"state":"available","version":"0.2.0","notes":"Faster."})"},
      {UpdateDownloading{1024, std::nullopt}, R"({"state":"downloading","done":1024,"total":null})"},
      {UpdateDownloading{1, 18446744073709551615ull}, R"({"state":"downloading","done":1,"total":18446744073709551615})"},
      {UpdateInstalling{}, R"({"state":"installing"})"},
      {UpdateFailed{"The update could not be installed: x"},
       R"({"state":"failed","message":"The update could not be installed: x"})"},
  };
  for (const auto& [status, text] : updates) EXPECT_EQ(update_status_json(status), text);

  EXPECT_EQ(saved_session_json({"r", "u", std::nullopt}), R"({"refresh_token":"r","user_id":"u","email":null})");
  EXPECT_EQ(pending_sign_in_json({"v", 17}), R"({"verifier":"v","started_at":17})");
  // Text from outside never makes a writer fail.
  EXPECT_EQ(notice_json(AccountMessageNotice{true, "bad\xFF"}), "{\"kind\":\"message\",\"ok\":true,\"text\":\"bad\uFFFD\"}");
}

TEST(SavedSessionReader, RequiredOptionalAndStrictness) {
  // A missing email reads as absent.
  EXPECT_EQ(*parse_saved_session(R"({"refresh_token":"r","user_id":"u"})"), (SavedSession{"r", "u", std::nullopt}));
  // An explicit null email and an unknown field are both accepted.
  EXPECT_EQ(*parse_saved_session(R"({"refresh_token":"r","user_id":"u","email":null,"extra":{}})"),
            (SavedSession{"r", "u", std::nullopt}));
  EXPECT_EQ(parse_saved_session(R"({"refresh_token":"r","user_id":"u","email":"e"})")->email, "e");
  // A record written and then read back comes out the same.
  EXPECT_EQ(*parse_saved_session(saved_session_json({"r", "u", "e"})), (SavedSession{"r", "u", "e"}));
  // The issuing service travels with the session; a record without one is an earlier version's.
  EXPECT_EQ(saved_session_json({"r", "u", std::nullopt, "https://auth.example"}),
            R"({"refresh_token":"r","user_id":"u","email":null,"service":"https://auth.example"})");
  // With the service set, it too survives a write and a read.
  EXPECT_EQ(*parse_saved_session(saved_session_json({"r", "u", "e", "https://auth.example"})),
            (SavedSession{"r", "u", "e", "https://auth.example"}));

  const char* unreadable[] = {
      R"({"refresh_token":"r"})",
      R"({"refresh_token":"r","user_id":null})",
      R"({"refresh_token":"r","user_id":5})",
      R"({"refresh_token":"r","user_id":"u","user_id":"v"})",
      R"({"refresh_token":"r","user_id":"u","service":5})",
      R"({"refresh_token":"r","user_id":"u"} x)",
      R"(["r","u"])",
  };
  // Each one is rejected: a missing, null or non-string user_id, a repeated field, a service of
  // the wrong type, text after the object, or an array.
  for (const char* text : unreadable) EXPECT_FALSE(parse_saved_session(text)) << text;
  EXPECT_EQ(parse_saved_session("7").error(), "invalid type: integer `7`, expected struct SavedSession");
  // A missing required field is named in the error.
  EXPECT_EQ(parse_saved_session(R"({"refresh_token":"r"})").error(), "missing field `user_id`");
}

TEST(PendingReader, StartedAtIsAnUnsignedInteger) {
  // The largest 64-bit value is accepted, and trailing whitespace is allowed.
  EXPECT_EQ(*parse_pending_sign_in("{\"verifier\":\"v\",\"started_at\":18446744073709551615} \n\t\r"),
            (Pending{"v", 18446744073709551615ull}));
  const char* unreadable[] = {
      R"({"verifier":"v","started_at":null})", R"({"verifier":"v","started_at":1.5})",
      R"({"verifier":"v","started_at":-1})",   R"({"verifier":"v","started_at":18446744073709551616})",
      R"({"verifier":"v"})",                   R"({"verifier":"v","started_at":1}})",
      R"({"verifier":"v","started_at":"1"})",  "",
  };
  // Rejected inputs are null, a fraction, a negative, one past the 64-bit maximum, a missing
  // field, a stray brace, a string and empty input.
  for (const char* text : unreadable) EXPECT_FALSE(parse_pending_sign_in(text)) << text;
  EXPECT_EQ(parse_pending_sign_in("null").error(), "invalid type: null, expected struct Pending");
}

TEST(ManifestReader, PackageAndFiles) {
  const std::string file = R"({"name":"model.onnx","size":12,"sha256":"ab","blob":"blobs/ab"})";
  auto manifest = parse_manifest(R"({"schema":1,"updated":"2026","punctuation":{"files":[)" + file + "]}}");
  ASSERT_TRUE(manifest) << manifest.error();
  // schema is read as an unsigned integer.
  EXPECT_EQ(manifest->schema, 1u);
  ASSERT_TRUE(manifest->punctuation);
  EXPECT_EQ(manifest->punctuation->files, (std::vector<ModelFile>{{"model.onnx", 12, "ab", "blobs/ab"}}));
  // punctuation is optional, and a missing key and null both give none.
  EXPECT_FALSE(parse_manifest(R"({"schema":1})")->punctuation);
  EXPECT_FALSE(parse_manifest(R"({"schema":1,"punctuation":null})")->punctuation);

  const std::string unreadable[] = {
      R"({"schema":4294967296})",
      R"({"punctuation":null})",
      R"({"schema":1,"punctuation":{}})",
      R"({"schema":1,"punctuation":{"files":{}}})",
      R"({"schema":1,"punctuation":{"files":[)" + file + R"(,{"name":"x","size":-1,"sha256":"s","blob":"b"}]}})",
      R"({"schema":1,"punctuation":{"files":[{"name":"x","size":1,"sha256":"s"}]}})",
      R"({"schema":1,"punctuation":[]})",
  };
  // 4294967296 is one past the 32-bit range, and schema is required. A package needs files as an
  // array, and one bad entry, such as a negative size or a missing blob, rejects the whole
  // manifest.
  for (const auto& text : unreadable) EXPECT_FALSE(parse_manifest(text)) << text;
  // Errors name their place: the list comes from outside.
  EXPECT_EQ(parse_manifest(R"({"schema":1,"punctuation":"x"})").error(),
            "field `punctuation`: invalid type: string \"x\", expected struct Package");
  // Errors inside nested values are prefixed with their path, here including the list index.
  EXPECT_EQ(parse_manifest(R"({"schema":1,"punctuation":{"files":[1]}})").error(),
            "field `punctuation.files[0]`: invalid type: integer `1`, expected struct ModelFile");
  EXPECT_EQ(parse_manifest("[]").error(), "invalid type: a sequence, expected struct Manifest");
}

TEST(ModelFiles, NonModelFilesArePutInPlaceFirstInListOrder) {
  std::vector<ModelFile> files;
  // "onnx" lacks the .onnx suffix, while ".onnx" has it.
  for (const char* name : {"a.onnx", "tokenizer.json", "b.onnx", "vocab.txt", "onnx", ".onnx"}) files.push_back({name, 0, "", ""});
  std::vector<std::string> order;
  for (const auto& file : placement_order(files)) order.push_back(file.name);
  // Non-model files come first and model files after, each group keeping its list order.
  EXPECT_EQ(order, (std::vector<std::string>{"tokenizer.json", "vocab.txt", "onnx", "a.onnx", "b.onnx", ".onnx"}));
}

}  // namespace
}  // namespace qm
