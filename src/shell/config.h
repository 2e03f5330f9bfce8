// The shell configuration: built once at start, fixed at build time.
#pragma once

#include <string>
#include <vector>

#include "core/version.h"

namespace kestrova {

struct MainWindowSettings {
  std::string label = "main";
  std::string content = "index.html";
  std::string title = "Kestrova";
  int width = 1000, height = 700;
  int min_width = 800, min_height = 600;
  bool file_drop_enabled = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
};

struct AppShellConfig {
  std::string product_name = "kestrova";
  std::string version = kVersion;
  std::string identifier = "org.kestrova.app";
  std::string authors = "Kestrova developers";
  std::string description = "Kestrova backend scaffolding";
  MainWindowSettings window;
  std::string csp;
  std::string dev_url = "http://localhost:5173/";
  std::string frontend_dist = "../ui";
  std::vector<std::string> bundle_icons;
  UpdaterSettings updater;
};

// The version text the hub probe and the updater compare.
inline constexpr const char* kAppVersion = kVersion;

AppShellConfig build_app_context();

}  // namespace kestrova
