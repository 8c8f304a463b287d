// The build settings of the updater live in this file alone, so that only
// it is rebuilt when they change.
#include <cstdlib>

#include "app_identity.hpp"
#include "updater.hpp"
#include "white_space.hpp"

namespace qm {

UpdaterSetup installed_program_updater(std::vector<std::string> restart_args, std::function<void()> release_instance) {
  return [restart_args = std::move(restart_args),
          release_instance = std::move(release_instance)]() -> std::expected<std::unique_ptr<Updater>, std::string> {
    const char* models = std::getenv("QUILLMARSH_MODELS_URL");
    auto feed = update_feed_url(models && has_non_white_space(models) ? models : QM_DEFAULT_MODELS_URL);
    if (!feed) return std::unexpected(feed.error());
    PackageUpdaterConfig config;
    config.feed_url = std::move(*feed);
    config.public_key_base64 = QM_UPDATE_PUBLIC_KEY;
    config.current_version = std::string(kAppVersion);
    config.program = "/proc/self/exe";
    config.restart_args = restart_args;
    config.release_instance = release_instance;
    return make_package_updater(std::move(config));
  };
}

}  // namespace qm
