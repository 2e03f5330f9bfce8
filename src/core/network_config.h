#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/db.h"

namespace kestrova {

struct NetworkConfig {
  std::string mode;  // "standalone", "hub" or "spoke"
  std::optional<std::string> hub_ip;
  uint16_t hub_port = 7890;
  std::string auth_token;

  bool is_spoke() const { return mode == "spoke"; }
  bool is_hub() const { return mode == "hub"; }
};

// Reads row 1 of network_config; throws CmdError
// "Failed to load network config: ..." on any failure (no defaults here).
NetworkConfig load_network_config(Db& db);

}  // namespace kestrova
