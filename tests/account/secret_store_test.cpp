// The sign-in records in a real Secret Service (a private gnome-keyring
// started by with-keyring), as secret-tool sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "credential_keeper.hpp"
#include "platform/credentials.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace qm::test {
namespace {

using platform::CredentialSlot;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

TEST(SecretServiceStore, KeepsEachSlotAsAnItemOfTheDefaultCollection) {
  auto store = platform::make_secret_service_store();
  EXPECT_EQ(store->load(CredentialSlot::session), std::nullopt);
  ASSERT_TRUE(store->remove(CredentialSlot::session)) << "removing a missing record succeeds";

  const std::string session = R"({"refresh_token":"r-1","user_id":"u","email":"ü@x"})";
  ASSERT_TRUE(store->save(CredentialSlot::session, session));
  ASSERT_TRUE(store->save(CredentialSlot::pending, R"({"verifier":"v","started_at":5})"));
  EXPECT_EQ(store->load(CredentialSlot::session), session);

  // One item per slot, found by the attribute; a save replaces it.
  ASSERT_TRUE(store->save(CredentialSlot::session, R"({"refresh_token":"r-2","user_id":"u","email":null})"));
  EXPECT_EQ(run("secret-tool lookup slot Quillmarsh/session"), R"({"refresh_token":"r-2","user_id":"u","email":null})");
  const std::string found = run("secret-tool search --all slot Quillmarsh/session 2>&1");
  EXPECT_THAT(found, ::testing::HasSubstr("label = Quillmarsh/session"));
  EXPECT_THAT(found, ::testing::HasSubstr("attribute.slot = Quillmarsh/session"));
  EXPECT_EQ(found.find("r-1"), std::string::npos);

  ASSERT_TRUE(store->remove(CredentialSlot::session));
  EXPECT_EQ(store->load(CredentialSlot::session), std::nullopt);
  EXPECT_EQ(run("secret-tool lookup slot Quillmarsh/session"), "");
  EXPECT_EQ(store->load(CredentialSlot::pending), R"({"verifier":"v","started_at":5})");
}

// One keyring holds the records of every sign-in service: the built-in
// one's keep the names earlier versions gave them, another's carry its
// address. No store reads, replaces or removes another service's.
TEST(SecretServiceStore, EachSignInServiceKeepsItemsOfItsOwn) {
  const std::string address = "http://127.0.0.1:18999";
  auto builtin = platform::make_secret_service_store();
  auto other = platform::make_secret_service_store(address);
  ASSERT_TRUE(builtin->save(CredentialSlot::session, "built-in session"));
  ASSERT_TRUE(other->save(CredentialSlot::session, "other session"));
  ASSERT_TRUE(other->save(CredentialSlot::pending, "other pending"));
  EXPECT_EQ(builtin->load(CredentialSlot::session), "built-in session");
  EXPECT_EQ(other->load(CredentialSlot::session), "other session");
  EXPECT_EQ(builtin->load(CredentialSlot::pending), std::nullopt);

  EXPECT_EQ(run("secret-tool lookup slot Quillmarsh/session"), "built-in session");
  const std::string found = run("secret-tool search --all slot Quillmarsh/session 2>&1");
  EXPECT_EQ(found.find("other session"), std::string::npos) << found;
  const std::string others = run("secret-tool search --all service " + address + " 2>&1");
  EXPECT_THAT(others, ::testing::HasSubstr("label = Quillmarsh/session " + address));
  EXPECT_THAT(others, ::testing::HasSubstr("attribute.slot = Quillmarsh/pending " + address));

  ASSERT_TRUE(builtin->remove(CredentialSlot::session));
  ASSERT_TRUE(builtin->save(CredentialSlot::pending, "built-in pending"));
  EXPECT_EQ(other->load(CredentialSlot::session), "other session");
  EXPECT_EQ(other->load(CredentialSlot::pending), "other pending");
  ASSERT_TRUE(other->remove(CredentialSlot::pending));
  EXPECT_EQ(builtin->load(CredentialSlot::pending), "built-in pending");
  ASSERT_TRUE(other->remove(CredentialSlot::session));
  ASSERT_TRUE(builtin->remove(CredentialSlot::pending));
}

TEST(SecretServiceStore, CallsFromManyThreadsAreServedInTurn) {
  auto store = platform::make_secret_service_store();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&store, i] {
      const std::string text = R"({"verifier":")" + std::to_string(i) + R"(","started_at":1})";
      EXPECT_TRUE(store->save(CredentialSlot::pending, text));
      EXPECT_TRUE(store->load(CredentialSlot::pending));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(store->load(CredentialSlot::pending).value_or(""), ::testing::StartsWith(R"({"verifier":")"));
}

// The process that serves the Secret Service on this session bus; 0 when
// none does.
pid_t keyring_daemon() {
  const std::string reply = run(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets");
  const auto at = reply.find("uint32 ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(reply.substr(at + 7)));
}

// A sign-out while the keyring is stopped for longer than D-Bus waits for
// an answer (25 s): the call is given up on, asked again, and the keyring
// is empty as soon as it answers again.
TEST(SecretServiceStore, ASignOutDuringAKeyringStallIsTakenOnceTheKeyringAnswers) {
  LogCapture log;
  CredentialKeeper keeper(platform::make_secret_service_store(), std::nullopt);
  keeper.save(CredentialSlot::session, R"({"refresh_token":"r","user_id":"u","email":null})");
  ASSERT_TRUE(keeper.wait_until_stored(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  ASSERT_NE(run("secret-tool lookup slot Quillmarsh/session"), "");
  const pid_t daemon = keyring_daemon();
  ASSERT_GT(daemon, 0);

  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  keeper.remove(CredentialSlot::session);
  const bool given_up = eventually(
      [&] { return log.text().find("[account] could not remove the saved session: ") != std::string::npos; },
      std::chrono::seconds(40));
  ::kill(daemon, SIGCONT);
  ASSERT_TRUE(given_up) << log.text();

  EXPECT_TRUE(eventually([] { return run("secret-tool lookup slot Quillmarsh/session").empty(); },
                         std::chrono::seconds(10)));
  EXPECT_TRUE(log.contains("[account] the Secret Service answers again and has taken the sign-in changes"));
}

}  // namespace
}  // namespace qm::test
