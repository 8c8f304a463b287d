#include "models.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "model_download.hpp"
#include "download_support.hpp"
#include "support/http_stub.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::error_of;
using test::HttpStub;
using test::StubReply;

const std::string kDigest(64, 'a');

Manifest list_of(std::vector<ModelFile> files, std::uint32_t schema = 1) { return {schema, Package{std::move(files)}}; }
ModelFile file_named(std::string name, std::string blob = "blobs/abc", std::uint64_t size = 10) {
  return {std::move(name), size, kDigest, std::move(blob)};
}

TEST(ModelsBaseUrl, UsesTheEnvironmentUnlessBlankNotUnicodeOrNoServerAddress) {
  test::LogCapture log;
  ::unsetenv("QUILLMARSH_MODELS_URL");
  const std::string built_in = models_base_url();
  EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
  EXPECT_EQ(built_in.find('/', 8), std::string::npos) << "scheme and host only: " << built_in;

  struct Case {
    const char* value;
    std::string expected;
  };
  // Anything but a server address read whole is logged and not used.
  for (const Case& c : {Case{"", built_in}, Case{" \t\u3000", built_in}, Case{"http://h\xff", built_in},
                        Case{" http://h/ ", built_in}, Case{"http://127.0.0.1:9///", "http://127.0.0.1:9///"},
                        Case{"https://models.example.org/a%20b", "https://models.example.org/a%20b"},
                        Case{"http://10.0.0.1/%zz", built_in}, Case{"http://127.0.0.1:0", built_in},
                        Case{"https://h:70000", built_in}, Case{"https://me:hunter2@models.example.org", built_in}}) {
    ::setenv("QUILLMARSH_MODELS_URL", c.value, 1);
    EXPECT_EQ(models_base_url(), c.expected) << '"' << c.value << '"';
  }
  EXPECT_TRUE(log.contains("[models] QUILLMARSH_MODELS_URL is not a valid server address; using the built-in model server"));
  EXPECT_TRUE(log.contains("[models] QUILLMARSH_MODELS_URL holds a user name or password; using the built-in model server"));
  EXPECT_EQ(log.text().find("hunter2"), std::string::npos);
  // The download and each update check read the setting anew; the log says it once.
  const auto times_said = [&] {
    EXPECT_TRUE(flush_log(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    const std::string text = log.text();
    const std::string line = "QUILLMARSH_MODELS_URL holds a user name or password";
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(times_said(), 1u);
  EXPECT_EQ(models_base_url(), built_in);
  EXPECT_EQ(models_base_url(), built_in);
  EXPECT_EQ(times_said(), 1u);
  EXPECT_EQ(trim_trailing_slashes("http://h///"), "http://h");
  EXPECT_EQ(trim_trailing_slashes("http://h/ "), "http://h/ ");
}

TEST(ModelList, ChecksFormatPackageNamesAndAddressesInOrder) {
  struct Case {
    Manifest manifest;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {list_of({file_named("model.onnx")}, 2), "the model list has an unknown format (2)"},
      {Manifest{1, std::nullopt}, "the model list has no punctuation model"},
      {list_of({}), ""},
      {list_of({file_named("tokenizer.json"), file_named("a..b.onnx", "blobs/x.y")}), ""},
      {list_of({file_named(".hidden")}), "the model list names an unsafe file: .hidden"},
      {list_of({file_named("a/b")}), "the model list names an unsafe file: a/b"},
      {list_of({file_named("a\\b")}), "the model list names an unsafe file: a\\b"},
      {list_of({file_named("c:x")}), "the model list names an unsafe file: c:x"},
      {list_of({file_named("")}), "the model list names an unsafe file: "},
      {list_of({file_named(std::string("a\0b", 3))}), "the model list names an unsafe file: \"a\\u{0}b\""},
      {list_of({file_named("a\nb")}), "the model list names an unsafe file: \"a\\nb\""},
      {list_of({file_named("a\u0085b")}), "the model list names an unsafe file: \"a\\u{85}b\""},
      {list_of({file_named("m", "blob/x")}), "the model list names an unsafe address: blob/x"},
      {list_of({file_named("m", "blobs")}), "the model list names an unsafe address: blobs"},
      {list_of({file_named("m", "https://evil.example/blobs/x")}),
       "the model list names an unsafe address: https://evil.example/blobs/x"},
      {list_of({file_named("m", "blobs/../x")}), "the model list names an unsafe address: blobs/../x"},
      {list_of({file_named("m", "blobs/a..b")}), "the model list names an unsafe address: blobs/a..b"},
      {list_of({file_named("m", "x\r\n[text] forged")}),
       "the model list names an unsafe address: \"x\\r\\n[text] forged\""},
      // Entries in order, each name before its address.
      {list_of({file_named("m", "nope"), file_named("/etc/passwd")}), "the model list names an unsafe address: nope"},
      // Sizes no model has are refused before anything is downloaded, also
      // sizes whose sum would not fit in 64 bits.
      {list_of({file_named("a", "blobs/a", 2ull << 30)}), ""},
      {list_of({file_named("a", "blobs/a", (2ull << 30) + 1)}),
       "the model list names a file larger than 2 GiB: a (2147483649 bytes)"},
      {list_of({file_named("a", "blobs/a", 1'000'000'000'000'000ull)}),
       "the model list names a file larger than 2 GiB: a (1000000000000000 bytes)"},
      {list_of({file_named("a", "blobs/a", ~0ull), file_named("b", "blobs/b", 1)}),
       "the model list names a file larger than 2 GiB: a (18446744073709551615 bytes)"},
      {list_of({file_named("a", "blobs/a", 1ull << 30), file_named("b", "blobs/b", (1ull << 30) + 1)}),
       "the model list's files add up to more than 2 GiB"},
  };
  for (const Case& c : cases) {
    const auto checked = check_model_list(c.manifest);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(*checked, c.manifest.punctuation->files);
    } else {
      EXPECT_EQ(error_of(checked), c.error);
    }
  }
}

TEST(ModelList, ReasonPhrasesAreTheStandardOnes) {
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(599), "<unknown status code>");
}

constexpr const char* kSoundList =
    R"({"schema":1,"extra":true,"punctuation":{"files":[{"name":"model.onnx","size":3,"sha256":"aa","blob":"blobs/x"}]}})";

TEST(FetchModelList, RequestsTheListOnceWithTheClientsHeaders) {
  HttpStub stub({{200, kSoundList}});
  const auto files = fetch_model_list(make_models_client(), stub.url("///"));
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].blob, "blobs/x");
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/manifest.json");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Quillmarsh-Windows/0.1.1");
  EXPECT_FALSE(requests[0].headers.contains("range"));
}

TEST(FetchModelList, TurnsEveryFailureIntoItsSentence) {
  struct Case {
    StubReply reply;
    std::string error;
  };
  const Case cases[] = {
      {{404, "{}"}, "the model server answered 404"},
      {{204, ""}, "the model list could not be read: error decoding response body"},
      {{200, "not json"}, "the model list could not be read: error decoding response body"},
      // JSON that is no model list names the field and the file, in the user's words.
      {{200, R"({"schema":1,"punctuation":{"files":[{"name":"x"}]}})"},
       "the model list could not be read: `punctuation.files[0]` in manifest.json has no `size`"},
      {{200, R"({"schema":1,"punctuation":{"files":[{"name":"x","size":18446744073709551616,"sha256":"aa","blob":"blobs/x"}]}})"},
       "the model list could not be read: `punctuation.files[0].size` in manifest.json is not a whole number from 0 to "
       "18446744073709551615"},
      {{200, R"({"schema":4294967296,"punctuation":null})"},
       "the model list could not be read: `schema` in manifest.json is not a whole number from 0 to 4294967295"},
      {{200, R"({"schema":2,"punctuation":null})"}, "the model list has an unknown format (2)"},
      {{200, R"({"schema":1,"punctuation":null})"}, "the model list has no punctuation model"},
      // No head within the read timeout.
      {{200, kSoundList, 3s}, "could not reach the model server: error sending request"},
  };
  for (const Case& c : cases) {
    HttpStub stub({c.reply});
    const auto files = fetch_model_list(make_models_client({.read_timeout = 1s}), stub.url(""));
    EXPECT_EQ(error_of(files), c.error) << c.reply.body;
  }
  const auto client = make_models_client();
  EXPECT_EQ(error_of(fetch_model_list(client, "http://127.0.0.1:1")),
            "could not reach the model server: error sending request");
  EXPECT_EQ(error_of(fetch_model_list(client, "ftp://127.0.0.1")), "could not reach the model server: builder error");
}

TEST(FetchModelList, ARefusedListAsksForNoFileAndLeavesNothingBehind) {
  for (const char* list :
       {R"({"schema":2,"punctuation":{"files":[]}})", R"({"schema":1})",
        R"({"schema":1,"punctuation":{"files":[{"name":"../model.onnx","size":3,"sha256":"aa","blob":"blobs/x"}]}})",
        R"({"schema":1,"punctuation":{"files":[{"name":"m","size":3,"sha256":"aa","blob":"/etc/passwd"}]}})",
        R"({"schema":1,"punctuation":{"files":[{"name":"m","size":1000000000000000,"sha256":"aa","blob":"blobs/x"}]}})"}) {
    test::TempDir dir;
    HttpStub stub({{200, list}});
    int reports = 0;
    std::optional<std::expected<void, std::string>> outcome;
    download_punctuation_model(
        make_models_client(), stub.url(""), dir / "punctuation", [&](auto, auto) { ++reports; },
        [](std::chrono::seconds, auto) { FAIL() << "no retries for a list"; }, {},
        [&](std::expected<void, std::string> ended) { outcome = std::move(ended); });
    ASSERT_TRUE(outcome) << list;
    EXPECT_FALSE(*outcome) << list;
    EXPECT_EQ(stub.requests().size(), 1u) << list;
    EXPECT_FALSE(std::filesystem::exists(dir / "punctuation")) << list;
    EXPECT_EQ(reports, 0);
  }
}

}  // namespace
}  // namespace qm
