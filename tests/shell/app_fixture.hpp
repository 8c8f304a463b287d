#pragma once
// The application on the simulated desktop: the shell, the keyboard and
// mouse, the desktop that text goes into, the audio system and a resource
// folder of the test's own, with a fresh data folder.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib.hpp"
#include "platform/sim/memory_credentials.hpp"
#include "platform/sim/sim_audio_host.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_input.hpp"
#include "platform/sim/sim_shell.hpp"
#include "support/temp_dir.hpp"

namespace qm::test {

struct SimParts {
  std::shared_ptr<platform::sim::SimInputHooks> input = std::make_shared<platform::sim::SimInputHooks>();
  std::shared_ptr<platform::sim::SimDesktop> desktop = std::make_shared<platform::sim::SimDesktop>();
  std::shared_ptr<platform::sim::SimAudioHost> audio = std::make_shared<platform::sim::SimAudioHost>();
  std::shared_ptr<platform::sim::MemoryCredentialStore> credentials =
      std::make_shared<platform::sim::MemoryCredentialStore>();
  TempDir resources;

  DesktopParts parts() {
    DesktopParts p;
    p.input_hooks = [input = input] { return input; };
    p.delivery_desktop = [desktop = desktop]() -> std::expected<std::shared_ptr<platform::Desktop>, std::string> {
      return desktop;
    };
    p.audio_host = [audio = audio] { return audio; };
    p.credential_store = [credentials = credentials](std::string service) {
      return credentials->for_service(std::move(service));
    };
    p.resource_folder = [folder = resources.path()]() -> std::expected<std::filesystem::path, std::string> {
      return folder;
    };
    return p;
  }
};

struct AppFixture {
  TempDir data;
  SimParts sim;
  platform::sim::SimShell shell;
  App app;

  explicit AppFixture(std::vector<std::string> args = {"/usr/bin/quillmarsh"})
      : app(shell, build_app_context(embedded_frontend()), std::move(args), sim.parts()) {
    ::setenv("QUILLMARSH_DATA_DIR", data.path().c_str(), 1);
  }

  // The main window as the shell builds it at start-up, before set-up runs.
  void build() {
    shell.set_close_handler([this](std::string_view label, platform::CloseRequest& request) {
      on_window_close_requested(app, label, request);
    });
    if (!shell.create_window(main_window_spec(app.context().config.main_window)))
      throw std::runtime_error("the main window could not be built");
  }
};

}  // namespace qm::test
