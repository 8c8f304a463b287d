#pragma once
// The two sign-in records ("Quillmarsh/session", "Quillmarsh/pending") as
// this run last set them, and their copies in the user's secret store.
//
// A change takes effect here at once; one worker then makes the record's
// latest state in the store. So no caller waits on a keyring that is slow,
// locked or stopped, and a removal is never overtaken by an earlier save.
// A change the store refuses or does not answer in time (D-Bus gives up
// after 25 s) is tried again until the store takes the record's latest
// state, changes made meanwhile folded into it: once a pause has passed
// since the failed try began, 1 s, doubling, up to a minute. The first refusal is logged; until
// the store takes a change again, later ones are not. What the store never
// takes (no Secret Service on the bus) is still held here for the rest of
// the run, and lost when the run ends: it could not have been saved anyway.
//
// A removal of the session record is noted in the sign-out marker before it
// is asked; the marker goes once the store has taken the session record's
// last change. A run that ends first leaves the marker, and the next start
// finishes the sign-out instead of restoring the session.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/credentials.hpp"
#include "platform/steady_clock.hpp"

namespace qm {

class CredentialKeeper {
 public:
  // `sign_out_marker`: the marker's file; none: no marker. `clock` times
  // the pauses between tries; the machine's when null.
  CredentialKeeper(std::shared_ptr<platform::CredentialStore> store,
                   std::optional<std::filesystem::path> sign_out_marker,
                   std::shared_ptr<const platform::SteadyClock> clock = nullptr);
  // The worker goes on with what the store has not taken, until the store
  // takes it or refuses it once more, and then stops.
  ~CredentialKeeper();
  CredentialKeeper(const CredentialKeeper&) = delete;
  CredentialKeeper& operator=(const CredentialKeeper&) = delete;

  // The record as this run last set it; when this run has not touched it,
  // what the store holds (within the store's own time limit).
  std::optional<std::string> load(platform::CredentialSlot slot);
  // What the store holds, waiting for as long as the store takes; see
  // CredentialStore::load_patiently.
  platform::StoredRecord load_stored_patiently(platform::CredentialSlot slot, bool ask_to_unlock);

  void save(platform::CredentialSlot slot, std::string text);
  void remove(platform::CredentialSlot slot);
  // Removes the record only while it is still `read` (none: missing), as
  // load gave it; a record set since then stays.
  void remove_if_unchanged(platform::CredentialSlot slot, const std::optional<std::string>& read);
  // Removes both records in one step (a sign-out): the worker never sees
  // one removal without the other, so one pass asks the store for both.
  void remove_all();

  // Whether an earlier run signed out and the store never took it.
  bool sign_out_unfinished() const;

  // Asks the store at once for what it has not taken yet (without the
  // pause), and waits until it has taken every change asked so far, or has
  // refused that try, or until `deadline`. False when the store is still
  // to answer.
  bool wait_until_stored(std::chrono::steady_clock::time_point deadline);

 private:
  struct Shared;
  // Under the lock: sets the record here and asks the worker for it.
  void change(platform::CredentialSlot slot, std::optional<std::string> text);

  std::shared_ptr<Shared> shared_;
};

}  // namespace qm
