#pragma once
// The user's secret store for the sign-in records: the desktop's Secret
// Service on Linux (platform/linux), an in-memory store in tests
// (platform/sim). Each record is one slot holding a UTF-8 text.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

enum class CredentialSlot {
  session,  // "Quillmarsh/session": the signed-in session
  pending,  // "Quillmarsh/pending": a sign-in started and not yet completed
};

std::string_view credential_slot_name(CredentialSlot slot);

// What a read of a record found.
struct StoredRecord {
  enum class State {
    found,        // the record: text
    missing,      // no record, or one that cannot be read or is not valid UTF-8
    locked,       // a record the keyring keeps locked: unread
    unreachable,  // the store did not answer
  };
  State state = State::missing;
  std::optional<std::string> text;
};

// Blocking; callable from any thread but the main one (a store may wait for
// its service).
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // None when the record is missing, unreadable, locked or not valid UTF-8,
  // or when the store does not answer in reasonable time.
  virtual std::optional<std::string> load(CredentialSlot slot) = 0;
  // The record, waiting for as long as the store takes. A locked one is not
  // waited for: with `ask_to_unlock` the keyring is asked to unlock it (the
  // desktop asks the user), once while an earlier request is unanswered,
  // and a later read finds it.
  virtual StoredRecord load_patiently(CredentialSlot slot, bool ask_to_unlock) = 0;
  // Replaces the record, waiting for as long as the store takes (callers
  // make their changes off every path that someone waits on). Error: the
  // store's description.
  virtual std::expected<void, std::string> save(CredentialSlot slot, std::string_view text) = 0;
  // The same for a removal; a missing record counts as removed.
  virtual std::expected<void, std::string> remove(CredentialSlot slot) = 0;
};

// The desktop's Secret Service (the default collection, a schema of the
// program's own), keeping the records of one sign-in service: `service`
// empty for the built-in one, whose items are "Quillmarsh/session" and
// "Quillmarsh/pending" (attribute slot), else the service's address, whose
// items are those names, a blank and the address (attributes slot and
// service). So a copy of the program set up for another service never
// reads, replaces or removes the built-in service's records, nor they its.
// Every call runs on the store's own thread.
std::shared_ptr<CredentialStore> make_secret_service_store(std::string service = {});

}  // namespace qm::platform
