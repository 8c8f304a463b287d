// The sign-in records in the desktop's Secret Service through libsecret.
// libsecret's blocking calls run a private main loop while they wait for the
// service, so they run on one thread of their own, in the order asked, and
// never on the GTK main thread.
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <utility>

#include "channel.hpp"
#include "platform/credentials.hpp"
#include "platform/linux/glib_error.hpp"
#include "threads.hpp"

namespace qm::platform {
namespace {

const SecretSchema* credential_schema() {
  // Records are found by their own attributes, not by the schema's name:
  // gnome-keyring matches no "xdg:schema" on the items of a locked
  // collection, so a search for it finds a locked keyring empty (and never
  // asks to unlock it). Every item is still written with the name.
  static const SecretSchema schema = {
      "com.quillmarsh.windows.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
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

// A list of items that owns a reference to each.
class ItemList {
 public:
  ItemList() = default;
  explicit ItemList(GList* items) : items_(items) {}
  ItemList(ItemList&& other) noexcept : items_(std::exchange(other.items_, nullptr)) {}
  ItemList& operator=(ItemList&&) = delete;
  ~ItemList() { g_list_free_full(items_, g_object_unref); }
  void add(SecretItem* item) { items_ = g_list_append(items_, g_object_ref(item)); }
  GList* get() const { return items_; }

 private:
  GList* items_ = nullptr;
};

// The store's connection to the Secret Service, used on the store's thread
// only. It is made on first use and dropped after a failure, so that the
// next call reaches whichever daemon answers then: a connection keeps the
// daemon it first reached, and after a restart of the keyring every call
// through it fails (libsecret's shared one would for the rest of the run).
class Keyring {
 public:
  ~Keyring() { g_clear_object(&service_); }

  // Saves `text` as the item, replacing the one with the same attributes.
  std::expected<void, std::string> save(const Item& item, const std::string& text) {
    auto service = connected();
    if (!service) return std::unexpected(service.error());
    GError* error = nullptr;
    SecretValue* value = secret_value_new(text.c_str(), static_cast<gssize>(text.size()), "text/plain");
    const gboolean saved = secret_service_store_sync(*service, credential_schema(), item.attributes,
                                                     SECRET_COLLECTION_DEFAULT, item.name.c_str(), value, nullptr,
                                                     &error);
    secret_value_unref(value);
    if (!saved || error) return std::unexpected(failed(error));
    return {};
  }

  // The first unlocked item's text. When there are only locked ones and
  // `unlocking` is given, the keyring is asked to unlock them.
  StoredRecord lookup(const Item& item, const std::shared_ptr<std::atomic<bool>>& unlocking) {
    auto found = find(item, true);
    if (!found) return {StoredRecord::State::unreachable, {}};
    ItemList locked;
    // An unlocked item whose secret does not come: the connection's session
    // is one the daemon does not know (a keyring restarted meanwhile).
    bool unread = false;
    for (GList* each = found->get(); each; each = each->next) {
      auto* held = SECRET_ITEM(each->data);
      if (secret_item_get_locked(held)) {
        locked.add(held);
        continue;
      }
      SecretValue* value = secret_item_get_secret(held);
      if (!value) {
        unread = true;
        continue;
      }
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      StoredRecord record;
      if (bytes && g_utf8_validate(bytes, static_cast<gssize>(length), nullptr))
        record = {StoredRecord::State::found, std::string(bytes, length)};
      secret_value_unref(value);
      return record;
    }
    if (unread) drop();
    if (!locked.get() && !unread) return {};
    if (locked.get() && unlocking) request_unlock(unlocking, std::move(locked));
    // Unread, the record is as good as locked: the next look reads it.
    return {StoredRecord::State::locked, {}};
  }

  // Removes every item of the record. One in a locked keyring would come
  // back at the next start: that is a failure, and the removal is asked
  // again until it is gone.
  std::expected<void, std::string> remove(const Item& item) {
    auto found = find(item, false);
    if (!found) return std::unexpected(found.error());
    bool locked = false;
    for (GList* each = found->get(); each; each = each->next) {
      auto* held = SECRET_ITEM(each->data);
      GError* error = nullptr;
      if (secret_item_get_locked(held)) {
        locked = true;
      } else if (!secret_item_delete_sync(held, nullptr, &error)) {
        return std::unexpected(failed(error));
      }
    }
    if (locked) return std::unexpected(std::string("the keyring is locked"));
    return {};
  }

 private:
  std::expected<SecretService*, std::string> connected() {
    if (service_) return service_;
    GError* error = nullptr;
    service_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service_) return std::unexpected(failed(error));
    return service_;
  }

  void drop() { g_clear_object(&service_); }

  std::string failed(GError* error) {
    drop();
    return take_error(error);
  }

  // The items that hold the record, unlocked ones first, their secrets read
  // when `read_secrets`.
  std::expected<ItemList, std::string> find(const Item& item, bool read_secrets) {
    auto service = connected();
    if (!service) return std::unexpected(service.error());
    GError* error = nullptr;
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (read_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    ItemList found(secret_service_search_sync(*service, credential_schema(), item.attributes, flags, nullptr, &error));
    if (error) return std::unexpected(failed(error));
    return found;
  }

  // Asks the keyring to unlock `items`; the desktop's prompter asks the
  // user. The request waits for the user for as long as they take, on a
  // thread of its own, so that reads and changes go on meanwhile (and find
  // the items once they are unlocked, this way or another). No second
  // request is made while one is unanswered. An unanswered prompt is left
  // to the user: dismissing it from here makes gnome-keyring 42 abort.
  void request_unlock(const std::shared_ptr<std::atomic<bool>>& pending, ItemList items) {
    if (pending->exchange(true)) return;
    auto held = std::make_shared<ItemList>(std::move(items));
    auto started = start_detached_thread(
        "keyring-unlock", [pending, held, service = static_cast<SecretService*>(g_object_ref(service_))] {
          GError* error = nullptr;
          secret_service_unlock_sync(service, held->get(), nullptr, nullptr, &error);
          if (error) g_error_free(error);
          g_object_unref(service);
          pending->store(false);
        });
    if (!started) pending->store(false);
  }

  SecretService* service_ = nullptr;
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
    auto result = run<StoredRecord>(
        [keyring = keyring_, slot, service = service_] { return keyring->lookup(Item(slot, service), nullptr); },
        kWaitLimit);
    return result ? std::move(result->text) : std::nullopt;
  }

  StoredRecord load_patiently(CredentialSlot slot, bool ask_to_unlock) override {
    auto result = run<StoredRecord>(
        [keyring = keyring_, slot, service = service_, unlocking = ask_to_unlock ? unlocking_ : nullptr] {
          return keyring->lookup(Item(slot, service), unlocking);
        },
        std::nullopt);
    return result ? std::move(*result) : StoredRecord{StoredRecord::State::unreachable, {}};
  }

  std::expected<void, std::string> save(CredentialSlot slot, std::string_view text) override {
    auto result = run<std::expected<void, std::string>>(
        [keyring = keyring_, slot, service = service_, text = std::string(text)] {
          return keyring->save(Item(slot, service), text);
        },
        std::nullopt);
    if (!result) return std::unexpected(result.error());
    return *result;
  }

  std::expected<void, std::string> remove(CredentialSlot slot) override {
    auto result = run<std::expected<void, std::string>>(
        [keyring = keyring_, slot, service = service_] { return keyring->remove(Item(slot, service)); },
        std::nullopt);
    if (!result) return std::unexpected(result.error());
    return *result;
  }

 private:
  using Job = std::function<void()>;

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
  // Used by the jobs on the store's thread only.
  std::shared_ptr<Keyring> keyring_ = std::make_shared<Keyring>();
  // A request to unlock the keyring is unanswered.
  std::shared_ptr<std::atomic<bool>> unlocking_ = std::make_shared<std::atomic<bool>>(false);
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
