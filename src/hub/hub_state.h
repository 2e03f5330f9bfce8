// What every hub request sees: the shared database, the network access token
// as loaded at start (a later change takes effect at the next start), the
// data folder, the device tracker that get_connected_devices reads, the
// hub's own sign-ins (a password changed through the hub ends them), and
// what the hub keeps in memory about the link (one per server).
#pragma once

#include <filesystem>
#include <string>

#include "core/device_tracker.h"
#include "core/sessions.h"
#include "core/shared_db.h"
#include "hub/link_memory.h"

namespace kestrova {

struct HubServerState {
  SharedDbPtr db;
  std::string auth_token;
  std::filesystem::path data_dir;
  DeviceTrackerPtr device_tracker;
  SessionMapPtr sessions;  // may be null (a hub without a page)
  LinkMemoryPtr link = std::make_shared<LinkMemory>();
};

}  // namespace kestrova
