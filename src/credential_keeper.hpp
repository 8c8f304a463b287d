#pragma once
// The two sign-in records ("Quillmarsh/session", "Quillmarsh/pending") as
// this run last set them, and their copies in the user's secret store.
//
// A change takes effect here at once; one worker then makes the same change
// in the store, in the order asked. So no caller waits on a keyring that is
// slow, locked or stopped, and a removal is never overtaken by an earlier
// save. What the store cannot take (no Secret Service on the bus, a keyring
// that never answers) is still held here for the rest of the run, and lost
// when the run ends: it could not have been saved anyway.
//
// A removal of the session record is noted in the sign-out marker before it
// is queued; the marker goes once the store has taken the session record's
// last change. A run that ends first leaves the marker, and the next start
// finishes the sign-out instead of restoring the session.
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/credentials.hpp"

namespace qm {

class CredentialKeeper {
 public:
  // `sign_out_marker`: the marker's file; none: no marker.
  CredentialKeeper(std::shared_ptr<platform::CredentialStore> store,
                   std::optional<std::filesystem::path> sign_out_marker);
  // The worker still makes the changes asked, on its own.
  ~CredentialKeeper();
  CredentialKeeper(const CredentialKeeper&) = delete;
  CredentialKeeper& operator=(const CredentialKeeper&) = delete;

  // The record as this run last set it; when this run has not touched it,
  // what the store holds (within the store's own time limit).
  std::optional<std::string> load(platform::CredentialSlot slot);
  // What the store holds, waiting for as long as the store takes.
  std::optional<std::string> load_stored_patiently(platform::CredentialSlot slot);

  void save(platform::CredentialSlot slot, std::string text);
  void remove(platform::CredentialSlot slot);
  // Removes the record only while it is still `read` (none: missing), as
  // load gave it; a record set since then stays.
  void remove_if_unchanged(platform::CredentialSlot slot, const std::optional<std::string>& read);

  // Whether an earlier run signed out and the store never took it.
  bool sign_out_unfinished() const;

  // Waits until the store has taken every change asked so far (failed ones
  // count as taken), or until `deadline`. False when some are still to do.
  bool wait_until_stored(std::chrono::steady_clock::time_point deadline);

 private:
  struct Shared;
  struct Known {
    bool set = false;  // this run has set or removed the record
    std::optional<std::string> text;
  };

  // Under the lock: sets the record here and queues the store's change.
  void change(platform::CredentialSlot slot, std::optional<std::string> text);

  std::shared_ptr<Shared> shared_;
  std::array<Known, 2> known_;  // by slot, under the shared lock
};

}  // namespace qm
