#pragma once
// The application context: the constant configuration the shell starts from
// (the main window, the URL scheme, the page policy), the package identity
// and the default window icon. Built once at start-up on the context thread;
// nothing in it changes afterwards.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend.hpp"
#include "platform/shell.hpp"

namespace qm {

struct MainWindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title;  // the product name
  std::int32_t width = 860, height = 640;
  std::int32_t min_width = 680, min_height = 480;
  bool centred = true;
  bool visible = false;  // shown only by show_main_window
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  MainWindowConfig main_window;
  std::string content_security_policy;
  std::string deep_link_scheme;  // "quillmarsh"
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string description;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  // The application icon at every embedded size, smallest first; empty when
  // the embedded images could not be read.
  std::vector<platform::Image> default_window_icon;
  // The embedded front end: its files, script hashes and per-page hashes.
  const AssetTable* frontend = nullptr;
};

// Builds the context around the description of the embedded front end.
AppContext build_app_context(const AssetTable& frontend);

// The main window as the shell builds it.
platform::WindowSpec main_window_spec(const MainWindowConfig& config);

}  // namespace qm
