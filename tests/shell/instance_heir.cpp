// Plays the program that a restart starts in place of the running one:
// claims the single instance and writes what it got ("instance", "handed
// over" or "no answer") to a file; as the instance it then takes launches
// until it is ended.
//   instance_heir <folder> <identifier> <result file>
#include <unistd.h>

#include <fstream>

#include "platform/single_instance.hpp"

int main(int argc, char** argv) {
  using namespace qm::platform;
  if (argc != 4) return 2;
  auto claim = claim_single_instance(argv[1], argv[2], {{argv[0]}, "/"}, std::chrono::milliseconds(300));
  if (!claim) return 3;
  const char* got = std::holds_alternative<HandedOver>(*claim) ? "handed over" : "no answer";
  auto* listener = std::get_if<std::unique_ptr<InstanceListener>>(&*claim);
  if (listener) {
    (*listener)->listen([](Launch) {});
    got = "instance";
  }
  std::ofstream(argv[3]) << got;
  if (listener) ::pause();
  return 0;
}
