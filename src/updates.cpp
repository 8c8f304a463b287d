#include "updates.hpp"

#include <algorithm>
#include <limits>

#include "lib.hpp"
#include "log.hpp"

namespace qm {
namespace {

UpdateState& process_state() {
  static UpdateState state;
  return state;
}

UpdaterSetup& registered_setup() {
  static UpdaterSetup setup;
  return setup;
}

Updates& process_updates(App& app) {
  static Updates updates(process_state(), app.shell(), []() -> std::expected<std::unique_ptr<Updater>, std::string> {
    if (!registered_setup()) return std::unexpected("This program has no updater.");
    return registered_setup()();
  });
  return updates;
}

}  // namespace

UpdateStatus UpdateState::snapshot() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void UpdateState::store(UpdateStatus status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

void Updates::set_state(UpdateStatus status) {
  std::string payload = update_status_json(status);
  state_.store(std::move(status));
  events_.emit("update", std::move(payload));
}

std::optional<OfferedUpdate> Updates::check_for_update() {
  auto checked = checked_update();
  if (!checked) return std::nullopt;
  return std::move(*checked);
}

std::expected<std::optional<OfferedUpdate>, std::string> Updates::checked_update() {
  auto updater = setup_();
  if (!updater) {
    log_message("[update] check failed: " + updater.error());
    return std::unexpected(updater.error());  // says itself why this copy cannot update
  }
  auto offered = (*updater)->check();
  if (!offered) {
    log_message("[update] check failed: " + offered.error());
    return std::unexpected("Could not check for updates: " + offered.error());
  }
  if (*offered) {
    const OfferedUpdate& update = **offered;
    log_message("[update] " + update.version + " is available (this is " + update.current_version + ")");
    set_state(UpdateAvailable{update.version, update.notes});
    return std::move(*offered);
  }
  // Read and written in two holds: another store in between may be replaced.
  if (std::holds_alternative<UpdateFailed>(state_.snapshot())) set_state(UpdateUpToDate{});
  return std::nullopt;
}

std::optional<std::string> Updates::check() {
  // A copy that never checks (one run from its build folder, say) has
  // nothing that failed: it says why.
  if (auto why = unavailable()) return why;
  auto checked = checked_update();
  if (checked && *checked) return std::nullopt;
  if (!std::holds_alternative<UpdateAvailable>(state_.snapshot())) set_state(UpdateUpToDate{});
  if (!checked) return std::move(checked.error());
  return std::nullopt;
}

std::optional<std::string> Updates::unavailable() const {
  auto updater = setup_();
  if (!updater) return std::move(updater.error());
  return std::nullopt;
}

std::expected<void, std::string> Updates::install() {
  // Two swaps of the installation at once would corrupt it.
  if (!state_.begin_install()) return std::unexpected(std::string(kInstallAlreadyRunning));
  struct Release {
    UpdateState& state;
    ~Release() { state.end_install(); }
  } release{state_};

  auto updater = setup_();
  if (!updater) return std::unexpected(updater.error());
  auto offered = (*updater)->check();
  if (!offered) return std::unexpected(offered.error());
  if (!*offered) return std::unexpected("There is no newer version.");
  const OfferedUpdate& update = **offered;
  log_message("[update] installing " + update.version);

  std::uint64_t received = 0;
  std::uint64_t last_percentage = std::numeric_limits<std::uint64_t>::max();
  const ChunkCallback on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> total) {
    received += length;
    const std::uint64_t percentage = total ? received * 100 / std::max<std::uint64_t>(*total, 1) : 0;
    if (percentage == last_percentage) return;
    last_percentage = percentage;
    set_state(UpdateDownloading{received, total});
  };
  auto installed = (*updater)->download_and_install(update, on_chunk);
  if (installed) {
    set_state(UpdateInstalling{});
    installed = std::unexpected((*updater)->restart());
  }
  std::string sentence = "The update could not be installed: " + installed.error();
  log_message("[update] " + sentence);
  set_state(UpdateFailed{sentence});
  return std::unexpected(std::move(sentence));
}

void Updates::start_check_loop(Runtime& runtime) {
  // A copy that can never update (one run from its build folder, say) says
  // so once instead of reporting a failed check every six hours.
  if (auto why = unavailable()) {
    log_message("[update] this copy does not check for updates: " + *why);
    return;
  }
  schedule_check(runtime, kFirstUpdateCheckDelay);
}

void Updates::schedule_check(Runtime& runtime, std::chrono::milliseconds delay) {
  // The check may wait long on the update server: on the blocking pool, so
  // the worker that fired the timer is free for the other timers.
  (void)runtime.after(delay, [this, &runtime] {
    runtime.spawn_blocking([this, &runtime] {
      (void)check_for_update();
      schedule_check(runtime, kUpdateCheckPeriod);
    });
  });
}

void register_updater(UpdaterSetup setup) { registered_setup() = std::move(setup); }

UpdateStatus update_state_snapshot() { return process_state().snapshot(); }

std::optional<std::string> update_check(App& app) { return process_updates(app).check(); }

std::optional<std::string> update_unavailable(App& app) { return process_updates(app).unavailable(); }

void update_check_loop(App& app) { process_updates(app).start_check_loop(runtime()); }

std::expected<void, std::string> update_install(App& app) { return process_updates(app).install(); }

}  // namespace qm
