// The sign-in records in a real Secret Service (a private gnome-keyring
// started by with-keyring), as secret-tool sees them.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

// Calls a method of the keyring on the session bus, as another program
// would (one connection: a session opened here serves the later calls).
GVariant* call_keyring(const char* path, const char* interface, const char* method, GVariant* args) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) throw std::runtime_error(error->message);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, args,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(message);
  }
  return reply;
}

std::string default_collection() {
  GVariant* reply = call_keyring("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                 g_variant_new("(s)", "default"));
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string collection = path;
  g_variant_unref(reply);
  return collection;
}

// Locks the default collection, as the desktop does at login without a
// password (automatic login) or when the user locks it.
void lock_keyring() {
  const std::string collection = default_collection();
  const gchar* paths[] = {collection.c_str(), nullptr};
  g_variant_unref(call_keyring("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                               g_variant_new("(^ao)", paths)));
}

// Unlocks it with its password, without a prompt (gnome-keyring's own
// interface for its tools).
void unlock_keyring() {
  std::ifstream file(std::getenv("QM_KEYRING_PASSWORD_FILE"));
  std::stringstream password;
  password << file.rdbuf();
  const std::string secret = password.str();
  GVariant* opened = call_keyring("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                  g_variant_new("(sv)", "plain", g_variant_new_string("")));
  const gchar* session = nullptr;
  g_variant_get(opened, "(v&o)", nullptr, &session);
  const std::string collection = default_collection();
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1);
  GVariant* master = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                   bytes, "text/plain");
  g_variant_unref(call_keyring("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                               "UnlockWithMasterPassword",
                               g_variant_new("(o@(oayays))", collection.c_str(), master)));
  g_variant_unref(opened);
}

// A locked keyring keeps its records: they are not read, removed or taken
// for missing, and the keyring is asked to unlock them (here no prompter can
// show: the request is refused). Once the keyring is unlocked, whatever
// unlocked it, they are read. A record is found by its attributes, whoever
// wrote it and with whatever schema name.
TEST(SecretServiceStore, RecordsOfALockedKeyringAreKeptAndReadOnceItIsUnlocked) {
  ASSERT_NE(std::getenv("QM_KEYRING_PASSWORD_FILE"), nullptr);
  auto store = platform::make_secret_service_store();
  const std::string session = R"({"refresh_token":"r","user_id":"u","email":null})";
  ASSERT_TRUE(store->save(CredentialSlot::session, session));
  run("printf pending | secret-tool store --label=other slot Quillmarsh/pending");
  EXPECT_EQ(store->load(CredentialSlot::pending), "pending");

  lock_keyring();
  using State = platform::StoredRecord::State;
  EXPECT_EQ(store->load(CredentialSlot::session), std::nullopt);
  EXPECT_EQ(store->load_patiently(CredentialSlot::session, true).state, State::locked);
  EXPECT_EQ(store->load_patiently(CredentialSlot::pending, false).state, State::locked);
  const auto removed = store->remove(CredentialSlot::session);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "the keyring is locked");

  unlock_keyring();
  const platform::StoredRecord read = store->load_patiently(CredentialSlot::session, false);
  EXPECT_EQ(read.state, State::found);
  EXPECT_EQ(read.text, session);
  ASSERT_TRUE(store->remove(CredentialSlot::pending));
  EXPECT_EQ(store->load_patiently(CredentialSlot::pending, false).state, State::missing);
  ASSERT_TRUE(store->remove(CredentialSlot::session));
}

// The variable `name` in the environment of process `pid`.
std::string environment_of(pid_t pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(file, entry, '\0');)
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  return {};
}

// A keyring that is restarted (a new daemon takes the bus name, as one
// started unlocked over a locked one) is reached again at the next call.
TEST(SecretServiceStore, AKeyringRestartedMeanwhileIsReachedAgain) {
  auto store = platform::make_secret_service_store();
  const std::string session = R"({"refresh_token":"r","user_id":"u","email":null})";
  ASSERT_TRUE(store->save(CredentialSlot::session, session));
  const pid_t daemon = keyring_daemon();
  ASSERT_GT(daemon, 0);
  const std::string restart = "XDG_DATA_HOME='" + environment_of(daemon, "XDG_DATA_HOME") + "' XDG_RUNTIME_DIR='" +
                              environment_of(daemon, "XDG_RUNTIME_DIR") +
                              "' gnome-keyring-daemon --replace --unlock --components=secrets <\"$QM_KEYRING_PASSWORD_FILE\""
                              " >/dev/null 2>&1";
  ASSERT_EQ(std::system(restart.c_str()), 0);
  ASSERT_TRUE(eventually([&] { return keyring_daemon() != daemon && keyring_daemon() != 0; }));

  // The first call may still go to the daemon that is gone.
  EXPECT_TRUE(eventually([&] { return store->load_patiently(CredentialSlot::session, false).text == session; }));
  EXPECT_TRUE(store->save(CredentialSlot::pending, "pending"));
  EXPECT_EQ(run("secret-tool lookup slot Quillmarsh/pending"), "pending");
}

}  // namespace
}  // namespace qm::test
