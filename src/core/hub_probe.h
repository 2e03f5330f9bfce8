// The outcome of asking the hub whether it is reachable and runs our
// version; used by sign-in on a spoke and by the hub monitor.
#pragma once

#include <functional>
#include <string>

#include "core/network_config.h"

namespace kestrova {

struct HubProbeResult {
  enum Kind { Online, Offline, VersionMismatch } kind = Offline;
  std::string hub_version;  // VersionMismatch only
};

// Probes the hub that `config` names. The application wires the real probe
// (spoke client); tests may wire a scripted one.
using HubProber = std::function<HubProbeResult(const NetworkConfig& config)>;

}  // namespace kestrova
