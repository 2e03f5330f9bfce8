// The frame every write command runs in: role check, then the database
// lock held through the network configuration read, the queued change (on a
// spoke only, before the local write), the write itself and its audit row.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/network_config.h"

namespace kestrova {

using Roles = std::initializer_list<std::string_view>;
inline constexpr std::string_view kAdmin = "admin", kVet = "vet", kStaff = "staff";

class WriteFrame {
 public:
  // Throws the permission or configuration text; nothing is held then.
  WriteFrame(AppState& state, const std::string& token, Roles roles);

  Db& db() { return lock_.db(); }
  const std::string& user() const { return user_; }
  const NetworkConfig& config() const { return config_; }
  bool spoke() const { return config_.is_spoke(); }

  // A fresh record id that no row of `table` holds yet.
  std::string new_id(std::string_view table);
  // On a spoke, queues the change; throws "Failed to queue pending change:
  // ..." so nothing is written. Does nothing in other modes.
  void queue(std::string_view endpoint, std::string_view method, const std::string& payload);
  // Appends the audit row as the acting user; a failure is ignored.
  void audit(std::string_view action, std::string_view target, std::string_view details);

 private:
  std::string user_;
  SharedDb::Lock lock_;
  NetworkConfig config_;
};

}  // namespace kestrova
