// Set-up: opens and prepares kestrova.db, builds the shared state and
// starts the background work, once, before any command.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backup/cloud_backup.h"
#include "backup/local_backups.h"
#include "core/app_state.h"
#include "core/device_tracker.h"
#include "core/events.h"
#include "core/network_config.h"
#include "core/search_keeper.h"
#include "hub/server.h"
#include "spoke/monitor.h"

namespace kestrova {

struct AppRuntime {
  std::filesystem::path data_dir;
  std::filesystem::path db_path;
  AppState state;
  DeviceTrackerPtr devices;
  std::optional<NetworkConfig> config;  // none when unreadable (acts as standalone)
  std::shared_ptr<HubServer> hub;  // none unless the stored mode is "hub" and the port was bound
  // Events to the page: both front ends deliver what is emitted here.
  std::shared_ptr<EventBus> events;
  // Runs until the runtime is destroyed (the process ends).
  std::shared_ptr<HubMonitor> monitor;
  // Last, so it stops before the shared state it uses goes away.
  std::unique_ptr<LocalBackupLoop> local_backups;
  std::unique_ptr<CloudBackupLoop> cloud_backups;
  // Declared last, so it stops first: a stop never waits on an index fill.
  std::unique_ptr<SearchIndexKeeper> search_index;
};

// `data_dir` is the resolved per-user folder, or none (then the current
// folder). Throws CmdError with the text that ends the program.
AppRuntime setup_app(const std::optional<std::filesystem::path>& data_dir);

// The initial administrator's password: $KESTROVA_ADMIN_PASSWORD when set,
// else a generated one written to <data dir>/initial-admin-password (0600),
// whose path (never the password) is printed.
std::string initial_admin_password(const std::filesystem::path& data_dir);

}  // namespace kestrova
