#pragma once
// Where updating stands, and the checks and the installation that move it.
//
// One process-wide `UpdateStatus` behind a mutex, shown to the pages as the
// event "update" whenever it is set and as the reply of update_status. The
// background check runs 60 s after it starts and then every six hours; the
// pages can check at once and install. The updater that talks to the update
// server, checks signatures and swaps the installation is behind `Updater`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "events.hpp"
#include "records.hpp"
#include "runtime.hpp"

namespace qm {

class App;

// A newer version that the update server offers.
struct OfferedUpdate {
  std::string version;
  std::string current_version;  // the running program's
  std::optional<std::string> notes;
  std::string package_url;
  std::string signature;  // the package's minisign signature file
};

// Called once per received piece of the package: its length, and the size
// the download reply announced (none when it announced none).
using ChunkCallback = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

// The updater. Errors are its own sentences.
class Updater {
 public:
  virtual ~Updater() = default;
  // Asks the update server; none when it offers nothing newer. The error is
  // the whole sentence for the user: "Could not reach the update server: …"
  // when no answer came, else what is wrong with the answer.
  virtual std::expected<std::optional<OfferedUpdate>, std::string> check() = 0;
  // Downloads the offered package, checks its signature and puts it in
  // place of the installation, which stays whole at every moment.
  virtual std::expected<void, std::string> download_and_install(const OfferedUpdate& update,
                                                                const ChunkCallback& on_chunk) = 0;
  // Starts the installed program in place of this process; returns only
  // when that failed, with the installation as it was before.
  virtual std::string restart() = 0;
};

// Makes an updater from the configuration; the error is the updater's sentence.
using UpdaterSetup = std::function<std::expected<std::unique_ptr<Updater>, std::string>()>;

// The update state of one process: the value and whether an installation runs.
class UpdateState {
 public:
  UpdateStatus snapshot() const;
  void store(UpdateStatus status);
  // Claims the one installation that may run; false when one runs already.
  bool begin_install() { return !installing_.exchange(true); }
  void end_install() { installing_ = false; }

 private:
  mutable std::mutex mutex_;
  UpdateStatus status_ = UpdateUpToDate{};
  std::atomic<bool> installing_{false};
};

inline constexpr std::chrono::milliseconds kFirstUpdateCheckDelay = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kUpdateCheckPeriod = std::chrono::seconds(21'600);
inline constexpr std::string_view kInstallAlreadyRunning = "An update is already being installed.";

// The operations on one update state, reporting to one event sink.
class Updates {
 public:
  Updates(UpdateState& state, EventSink& events, UpdaterSetup setup)
      : state_(state), events_(events), setup_(std::move(setup)) {}

  UpdateStatus snapshot() const { return state_.snapshot(); }
  // Stores the value, then emits "update" with it (also when unchanged).
  void set_state(UpdateStatus status);
  // One check: logs its failures and returns none for them.
  std::optional<OfferedUpdate> check_for_update();
  // The command update_check: none when the check was made, else the
  // sentence that says why it could not be (the page shows it in place of
  // "You have the newest version."). A copy that never checks gives the
  // reason, logged as no failure.
  std::optional<std::string> check();
  // Why this copy never checks nor installs (it runs from its build
  // folder, it has no update key, its update server's address is refused);
  // none when it can update itself. The page says it from the start.
  std::optional<std::string> unavailable() const;
  // The command update_install: returns only on failure (or when the
  // restart comes back), with the sentence for the page.
  std::expected<void, std::string> install();
  // The background check: after 60 s, then every 21,600 s, until the
  // process ends; none for a copy that cannot update, which says so once
  // in the log. `runtime` and this object must outlive it.
  void start_check_loop(Runtime& runtime);

 private:
  void schedule_check(Runtime& runtime, std::chrono::milliseconds delay);
  // One check, with the sentence of its failure.
  std::expected<std::optional<OfferedUpdate>, std::string> checked_update();

  UpdateState& state_;
  EventSink& events_;
  UpdaterSetup setup_;
};

// The process's updater, registered once at start-up before set-up runs.
void register_updater(UpdaterSetup setup);

// The operations of the pages and of set-up on the process-wide state.
UpdateStatus update_state_snapshot();
std::optional<std::string> update_check(App& app);
std::optional<std::string> update_unavailable(App& app);
void update_check_loop(App& app);
std::expected<void, std::string> update_install(App& app);

}  // namespace qm
