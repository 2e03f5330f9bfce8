// The page's network commands: the stored configuration, the machine's LAN
// address, a test of a hub address and token, and the hub's list of spokes.
#include "spoke/network_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/clock.h"
#include "core/errors.h"
#include "core/network_config.h"
#include "core/permission.h"
#include "core/write_frame.h"
#include "spoke/machine_id.h"
#include "spoke/probe.h"

namespace kestrova {

namespace {

// The network secret is shown to administrators only: a spoke's staff test
// the link with the stored token instead (test_connection with "").
bool is_admin(AppState& state, const std::string& token) {
  try {
    check_permission(state, token, {kAdmin});
    return true;
  } catch (const CmdError&) {
    return false;
  }
}

json get_network_config(CommandContext& c, const Args& a) {
  const std::string& token = a.text("sessionToken");
  check_permission(*c.state, token, {kAdmin, kStaff, kVet});
  NetworkConfig config;
  {
    auto lock = c.state->db->lock();
    config = load_network_config(lock.db());
  }
  json out;
  out["mode"] = config.mode;
  out["hub_ip"] = config.hub_ip ? json(*config.hub_ip) : json(nullptr);
  out["hub_port"] = config.hub_port;
  out["auth_token"] = is_admin(*c.state, token) ? config.auth_token : std::string();
  return out;
}

const char* kTopologyBlocked =
    "Action blocked: A Spoke node cannot change its network topology. Please perform a factory reset to unlink.";

json set_network_config(CommandContext& c, const Args& a) {
  const std::string& mode = a.text("mode");
  {
    auto lock = c.state->db->lock();
    if (load_network_config(lock.db()).is_spoke() && mode != "spoke") throw CmdError(kTopologyBlocked);
  }
  const std::string& token = a.text("sessionToken");
  if (token.empty()) throw CmdError("Authentication required to change network settings");
  std::string user_id = check_permission(*c.state, token, {kAdmin});
  if (mode != "standalone" && mode != "hub" && mode != "spoke")
    throw CmdError("Invalid network mode. Must be standalone, hub, or spoke.");

  // The row and its audit row in one transaction. The guard is asked again
  // inside it: another caller may have made this device a spoke meanwhile.
  WriteFrame frame(*c.state, user_id);
  if (frame.spoke() && mode != "spoke") throw CmdError(kTopologyBlocked);
  or_fail("Failed to save network configuration", [&] {
    frame.db().run("UPDATE network_config SET mode = ?1, hub_ip = ?2, hub_port = ?3, auth_token = ?4 WHERE id = 1",
                   {mode, a.opt_text("hubIp"), int64_t{a.port("hubPort")}, a.text("authToken")});
  });
  frame.audit("set_network_config", "system", "Network mode changed to " + mode);
  frame.commit();
  return nullptr;
}

// The address of the interface the system would use to leave the local
// network. Connecting a UDP socket sends nothing; it only picks the route.
std::string local_ipv4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw CmdError(std::string("Failed to bind socket: ") + std::strerror(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    int err = errno;
    ::close(fd);
    throw CmdError(std::string("Failed to bind socket: ") + std::strerror(err));
  }
  sockaddr_in outside{};
  outside.sin_family = AF_INET;
  outside.sin_port = htons(80);
  inet_pton(AF_INET, "192.0.2.1", &outside.sin_addr);  // any routable address does
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&outside), sizeof outside);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  int got = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  int err = errno;
  ::close(fd);
  if (got != 0) throw CmdError(std::string("Failed to get local address: ") + std::strerror(err));
  // Without a route the connect failed and the socket kept 0.0.0.0.
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
    throw CmdError(std::string("Failed to get local address: ") + std::strerror(errno));
  return std::string(text);
}

json get_local_ip(CommandContext& c, const Args& a) {
  check_permission(*c.state, a.text("sessionToken"), {kAdmin, kStaff, kVet});
  return local_ipv4();
}

json test_connection(CommandContext& c, const Args& a) {
  check_permission(*c.state, a.text("sessionToken"), {kAdmin, kStaff, kVet});
  NetworkConfig target;
  target.hub_ip = a.text("hubIp");
  target.hub_port = a.port("hubPort");
  target.auth_token = a.text("authToken");
  std::string machine_id = "unknown";
  {
    auto lock = c.state->db->lock();
    // An empty token tests the stored one, which non-admins never see.
    if (target.auth_token.empty()) target.auth_token = load_network_config(lock.db()).auth_token;
    machine_id = get_machine_id(lock.db());
  }
  // True only for the hub's own answer to this ping: bound to it and
  // sealed under the token (any web server answers 2xx to a GET).
  HttpClient client(HttpLimits::whole_request(kProbeTimeout));
  bool answered = false;
  HttpResult r = ping_hub(client, target, machine_id, answered);
  if (!r) throw CmdError("Connection test failed: " + r.error);
  return answered;
}

// A sync now instead of at the monitor's next pass: the monitor's own
// replay and pull, after any pass in flight, never a second puller beside
// it. Only a spoke has a hub whose data should replace its own.
json force_initial_sync(CommandContext& c, const Args&) {
  {
    auto lock = c.state->db->lock();
    if (!load_network_config(lock.db()).is_spoke())
      throw CmdError("Action blocked: Only a Spoke can sync from a Hub.");
  }
  if (!c.state->sync_with_hub) throw CmdError("No hub monitor runs here.");
  if (Status synced = c.state->sync_with_hub(); !synced) throw CmdError(synced.error);
  return nullptr;
}

// The hub's view of which spokes called it within the last minute.
json get_connected_devices(CommandContext& c, const Args&) {
  int64_t now = unix_seconds().value_or(0);
  auto codes = c.devices->connected(now);
  json out;
  out["total_count"] = codes.size();
  out["device_codes"] = codes;
  return out;
}

}  // namespace

CommandList network_commands() {
  return {
      {"get_network_config", {{"sessionToken", ArgKind::Text}}, Run::Sync, get_network_config},
      {"set_network_config",
       {{"sessionToken", ArgKind::Text},
        {"mode", ArgKind::Text},
        {"hubIp", ArgKind::OptText},
        {"hubPort", ArgKind::Port},
        {"authToken", ArgKind::Text}},
       Run::Sync,
       set_network_config},
      {"get_local_ip", {{"sessionToken", ArgKind::Text}}, Run::Sync, get_local_ip},
      {"test_connection",
       {{"sessionToken", ArgKind::Text},
        {"hubIp", ArgKind::Text},
        {"hubPort", ArgKind::Port},
        {"authToken", ArgKind::Text}},
       Run::Async,
       test_connection},
      {"force_initial_sync", {}, Run::Async, force_initial_sync},
      {"get_connected_devices", {}, Run::Sync, get_connected_devices, Access::Read},
  };
}

}  // namespace kestrova
