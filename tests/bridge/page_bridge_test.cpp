/*
 * Checks the page bridge's decision functions. They decide which window label and page address may
 * call commands, what happens to a navigation request, and what a service query answers. In
 * release builds they also confirm that pages come from the app's own scheme.
 */
#include "page_bridge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qm {
namespace {

TEST(PageBridge, AcceptsCallsOnlyFromOurPagesInOurWindows) {
  struct Case {
    const char* label;
    std::string uri;
    bool accepted;
  };
  // Only the exact labels main and pill pass, and only quillmarsh-app URIs with host localhost and
  // no port or user part. Any path, query or fragment is accepted.
  const std::vector<Case> cases{
      {"main", page_address("index.html"), true},
      {"pill", page_address("pill.html"), true},
      {"main", "quillmarsh-app://localhost/", true},
      {"main", "quillmarsh-app://localhost/assets/x.js?y#z", true},
      {"other", page_address("index.html"), false},
      {"", page_address("index.html"), false},
      {"Main", page_address("index.html"), false},
      {"main", "quillmarsh-app://evil.example/index.html", false},
      {"main", "quillmarsh-app://localhost:8080/index.html", false},
      {"main", "quillmarsh-app://user@localhost/index.html", false},
      {"main", "quillmarsh-app:index.html", false},
      {"main", "quillmarsh://auth-callback?code=1", false},
      {"main", "https://localhost/index.html", false},
      {"main", "http://127.0.0.1:1420/index.html", false},
      {"main", "about:blank", false},
      {"main", "data:text/html,<p>hi</p>", false},
      {"main", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_calls(c.label, c.uri), c.accepted) << c.label << " " << c.uri;
}

TEST(PageBridge, KeepsNavigationOnOurOriginAndHandsUserLinksOut) {
  // The second argument says whether the user followed the link. Same-origin navigation is allowed
  // either way; web and mail links are handed out only with it.
  EXPECT_EQ(decide_navigation(page_address("pill.html"), false), Navigation::allow);
  EXPECT_EQ(decide_navigation(page_address("index.html#history"), true), Navigation::allow);
  EXPECT_EQ(decide_navigation("https://example.com/help", true), Navigation::open_externally);
  EXPECT_EQ(decide_navigation("mailto:help@example.com", true), Navigation::open_externally);
  // Without a user's click nothing leaves, and odd schemes never do.
  EXPECT_EQ(decide_navigation("https://example.com/help", false), Navigation::refuse);
  EXPECT_EQ(decide_navigation("file:///etc/passwd", true), Navigation::refuse);
  EXPECT_EQ(decide_navigation("javascript:alert(1)", true), Navigation::refuse);
  EXPECT_EQ(decide_navigation("quillmarsh://auth-callback?code=1", true), Navigation::refuse);
}

TEST(PageBridge, AnswersTheVersionQuery) {
  // answer_service returns a value only for queries it knows; window_show yields none.
  EXPECT_EQ(answer_service("app_version"), "0.1.1");
  EXPECT_FALSE(answer_service("window_show"));
}

#ifndef QM_DEVELOPMENT_SERVER
TEST(PageBridge, ReleaseBuildsServeTheirOwnPages) {
  EXPECT_EQ(page_address("index.html"), "quillmarsh-app://localhost/index.html");
  // Not even the development server's address is in the program's code.
  const auto path = std::filesystem::path(QM_BUILD_DIR) / "libquillmarsh_core.a";
  std::ifstream core(path, std::ios::binary);
  ASSERT_TRUE(core);
  // Read in one piece: the library is hundreds of megabytes.
  std::string bytes(std::filesystem::file_size(path), '\0');
  ASSERT_TRUE(core.read(bytes.data(), static_cast<std::streamsize>(bytes.size())));
  // ':1420' is searched as raw bytes across the whole archive, so any string in the code carrying
  // that port fails the test.
  EXPECT_EQ(bytes.find(":1420"), std::string::npos);
}
#endif

}  // namespace
}  // namespace qm
