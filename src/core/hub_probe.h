// The outcome of asking the hub whether it is reachable and runs our
// version; used by sign-in on a spoke and by the hub monitor.
#pragma once

#include <functional>

#include "core/network_config.h"
#include "link/result.h"

namespace kestrova {

// Ok: the hub answered, under our token, and runs our version. Otherwise
// Conflict when it runs another version (the text is that version),
// kHubNotProven when something answers at the hub's address but cannot
// prove it holds the token (the text says so for the page), else it is
// offline (Failure: the text says what was not reached).
using HubProbeResult = Status;
inline constexpr ErrorKind kHubNotProven = ErrorKind::BadInput;

// Probes the hub that `config` names. The application wires the real probe
// (spoke client); tests may wire a scripted one.
using HubProber = std::function<HubProbeResult(const NetworkConfig& config)>;

}  // namespace kestrova
