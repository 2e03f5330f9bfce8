#include "spoke/network_commands.h"

#include "core/clock.h"

namespace kestrova {

namespace {

// The hub's view of which spokes called it within the last minute.
json get_connected_devices(CommandContext& c, const Args&) {
  uint64_t now = static_cast<uint64_t>(unix_seconds().value_or(0));
  auto codes = c.devices->connected(now);
  json out;
  out["total_count"] = codes.size();
  out["device_codes"] = codes;
  return out;
}

}  // namespace

CommandList network_commands() {
  return {
      {"get_connected_devices", {}, Run::Sync, get_connected_devices},
  };
}

}  // namespace kestrova
