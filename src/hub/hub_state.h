// What every hub request sees: the shared database, the network access token
// as loaded at start (a later change takes effect at the next start), the
// data folder and the device tracker that get_connected_devices reads.
#pragma once

#include <filesystem>
#include <string>

#include "core/device_tracker.h"
#include "core/shared_db.h"

namespace kestrova {

struct HubServerState {
  SharedDbPtr db;
  std::string auth_token;
  std::filesystem::path data_dir;
  DeviceTrackerPtr device_tracker;
};

}  // namespace kestrova
