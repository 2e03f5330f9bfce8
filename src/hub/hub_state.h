// What every hub request sees: the shared database, the network access token
// as loaded at start (a later change takes effect at the next start), the
// data folder, the device tracker that get_connected_devices reads, and the
// hub's own sign-ins (a password changed through the hub ends them).
#pragma once

#include <filesystem>
#include <string>

#include "core/device_tracker.h"
#include "core/sessions.h"
#include "core/shared_db.h"

namespace kestrova {

struct HubServerState {
  SharedDbPtr db;
  std::string auth_token;
  std::filesystem::path data_dir;
  DeviceTrackerPtr device_tracker;
  SessionMapPtr sessions;  // may be null (a hub without a page)
};

}  // namespace kestrova
