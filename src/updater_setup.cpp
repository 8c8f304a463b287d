// The build settings of the updater live in this file alone, so that only
// it is rebuilt when they change.
#include "app_identity.hpp"
#include "installation.hpp"
#include "models.hpp"
#include "updater.hpp"

namespace qm {

UpdaterSetup installed_program_updater(std::function<std::vector<int>()> instance_locks) {
  return [instance_locks = std::move(instance_locks)]() -> std::expected<std::unique_ptr<Updater>, std::string> {
    // The feed lives on the model server.
    auto feed = update_feed_url(models_base_url());
    if (!feed) return std::unexpected(feed.error());
    PackageUpdaterConfig config;
    config.feed_url = std::move(*feed);
    config.public_key_base64 = QM_UPDATE_PUBLIC_KEY;
    config.current_version = std::string(kAppVersion);
    config.program = kRunningProgram;
    config.instance_locks = instance_locks;
    return make_package_updater(std::move(config));
  };
}

}  // namespace qm
