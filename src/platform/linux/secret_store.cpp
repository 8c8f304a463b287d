// The sign-in records in the desktop's Secret Service through libsecret.
// libsecret's blocking calls run a private main loop while they wait for the
// service, so they run on one thread of their own, in the order asked, and
// never on the GTK main thread.
#include <libsecret/secret.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>

#include "channel.hpp"
#include "platform/credentials.hpp"
#include "platform/linux/glib_error.hpp"
#include "threads.hpp"

namespace qm::platform {
namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "com.quillmarsh.windows.Credential",
      SECRET_SCHEMA_NONE,
      {{"slot", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// The attributes that find one record of one service's: a table the caller
// frees, holding copies of the texts.
struct Item {
  std::string name;  // also the label
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  Item(CredentialSlot slot, const std::string& service) : name(credential_slot_name(slot)) {
    if (!service.empty()) {
      name += ' ' + service;
      g_hash_table_insert(attributes, const_cast<char*>("service"), g_strdup(service.c_str()));
    }
    g_hash_table_insert(attributes, const_cast<char*>("slot"), g_strdup(name.c_str()));
  }
  ~Item() { g_hash_table_unref(attributes); }
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {
    auto started = start_detached_thread("secrets", [jobs = jobs_] {
      while (auto job = jobs->receive()) (*job)();
    });
    if (!started) start_error_ = started.error();
  }
  ~SecretServiceStore() override { jobs_->close(); }

  std::optional<std::string> load(CredentialSlot slot) override {
    auto result = run<std::optional<std::string>>([slot, service = service_] { return lookup(slot, service); },
                                                   kWaitLimit);
    return result ? std::move(*result) : std::nullopt;
  }

  std::optional<std::string> load_patiently(CredentialSlot slot) override {
    auto result = run<std::optional<std::string>>([slot, service = service_] { return lookup(slot, service); },
                                                   std::nullopt);
    return result ? std::move(*result) : std::nullopt;
  }

  std::expected<void, std::string> save(CredentialSlot slot, std::string_view text) override {
    auto result = run<std::expected<void, std::string>>(
        [item = std::make_shared<Item>(slot, service_), text = std::string(text)]() -> std::expected<void, std::string> {
          GError* error = nullptr;
          const gboolean saved = secret_password_storev_sync(credential_schema(), item->attributes,
                                                             SECRET_COLLECTION_DEFAULT, item->name.c_str(),
                                                             text.c_str(), nullptr, &error);
          if (!saved || error) return std::unexpected(take_error(error));
          return {};
        },
        std::nullopt);
    if (!result) return std::unexpected(result.error());
    return *result;
  }

  std::expected<void, std::string> remove(CredentialSlot slot) override {
    auto result = run<std::expected<void, std::string>>(
        [item = std::make_shared<Item>(slot, service_)]() -> std::expected<void, std::string> {
          GError* error = nullptr;
          // FALSE without an error: there was nothing to remove.
          secret_password_clearv_sync(credential_schema(), item->attributes, nullptr, &error);
          if (error) return std::unexpected(take_error(error));
          return {};
        },
        std::nullopt);
    if (!result) return std::unexpected(result.error());
    return *result;
  }

 private:
  using Job = std::function<void()>;

  static std::optional<std::string> lookup(CredentialSlot slot, const std::string& service) {
    const Item item(slot, service);
    GError* error = nullptr;
    gchar* secret = secret_password_lookupv_sync(credential_schema(), item.attributes, nullptr, &error);
    if (error) g_error_free(error);
    if (!secret) return std::nullopt;
    std::optional<std::string> text;
    if (g_utf8_validate(secret, -1, nullptr)) text = std::string(secret);
    secret_password_free(secret);
    return text;
  }

  // Runs `work` on the store's thread and waits for its result, unless
  // `limit` passes first: a service that waits for the user (an unlock
  // prompt nobody sees) must not hold up a reader that someone waits on. A
  // job that was given up still runs, in turn.
  template <class R>
  std::expected<R, std::string> run(std::function<R()> work, std::optional<std::chrono::seconds> limit) {
    if (!start_error_.empty()) return std::unexpected(start_error_);
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    std::future<R> done = task->get_future();
    if (!jobs_->send([task] { (*task)(); })) return std::unexpected(std::string("the secret store has stopped"));
    if (limit && done.wait_for(*limit) != std::future_status::ready)
      return std::unexpected(std::string("the Secret Service did not answer"));
    return done.get();
  }

  static constexpr std::chrono::seconds kWaitLimit{20};

  const std::string service_;
  std::shared_ptr<Channel<Job>> jobs_ = std::make_shared<Channel<Job>>();
  std::string start_error_;
};

}  // namespace

std::string_view credential_slot_name(CredentialSlot slot) {
  return slot == CredentialSlot::session ? "Quillmarsh/session" : "Quillmarsh/pending";
}

std::shared_ptr<CredentialStore> make_secret_service_store(std::string service) {
  return std::make_shared<SecretServiceStore>(std::move(service));
}

}  // namespace qm::platform
