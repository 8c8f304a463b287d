// Plays the running installed program for the installed-copy test: holds
// the single instance and the data folder, checks and installs through the real updater, and
// so becomes the new program when the update restarts it.
//   update_runner <installed program> <feed address> <events file> <public key base64>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app_identity.hpp"
#include "platform/single_instance.hpp"
#include "updater.hpp"

namespace {

// Each event as one line "<name> <payload>", written at once.
class EventFile final : public qm::EventSink {
 public:
  explicit EventFile(const std::string& path) : out_(path, std::ios::app) {}
  void emit(std::string_view event, std::string payload) override { out_ << event << ' ' << payload << std::endl; }

 private:
  std::ofstream out_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace qm;
  if (argc != 5) return 2;
  auto folder = platform::instance_folder();
  if (!folder) return 3;
  auto claim = platform::claim_single_instance(*folder, kAppIdentifier, {{argv[0]}, "/"}, std::chrono::milliseconds(1500));
  if (!claim || !std::holds_alternative<std::unique_ptr<platform::InstanceListener>>(*claim)) return 4;
  auto& listener = std::get<std::unique_ptr<platform::InstanceListener>>(*claim);
  listener->listen([](platform::Launch) {});
  const char* data_folder = std::getenv("QUILLMARSH_DATA_DIR");
  auto data_claim = platform::lock_data_folder(data_folder ? data_folder : "");
  if (!data_claim || !std::holds_alternative<FileDescriptor>(*data_claim)) return 5;
  const int data_lock = std::get<FileDescriptor>(*data_claim).get();

  EventFile events(argv[3]);
  UpdateState state;
  PackageUpdaterConfig config;
  config.program = argv[1];
  config.feed_url = argv[2];
  config.public_key_base64 = argv[4];
  config.current_version = std::string(kAppVersion);
  config.instance_locks = [&listener, data_lock] { return std::vector<int>{listener->lock_descriptor(), data_lock}; };
  Updates updates(state, events, [&config]() { return make_package_updater(config); });
  updates.check();
  auto installed = updates.install();
  std::fprintf(stderr, "update_runner: %s\n", installed ? "returned" : installed.error().c_str());
  return 1;
}
