// The frame every write command runs in: role check, then the writer's
// lock and one write transaction holding the network configuration read,
// the queued change (on a spoke only, before the local write), the write
// itself and its audit row. Nothing of the write is kept unless the
// command reaches commit(), as with the hub's HubWrite: a refusal, a failure
// or a return on the way rolls back all but the queued change, which the hub
// judges on its own rows.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/network_config.h"

namespace kestrova {

using Roles = std::initializer_list<std::string_view>;
inline constexpr std::string_view kAdmin = "admin", kVet = "vet", kStaff = "staff";

// A fresh record id that no row of `table` holds yet. A clash is unlikely
// (32 random bits) but would fail the insert, or worse, on a spoke queue a
// change for someone else's record.
std::string fresh_record_id(Db& db, std::string_view table);

class WriteFrame {
 public:
  // Throws the permission or configuration text; nothing is held then.
  WriteFrame(AppState& state, const std::string& token, Roles roles);
  // For a user the command has already checked.
  WriteFrame(AppState& state, std::string user);
  // Without commit(): rolls back all but the queued change.
  ~WriteFrame();
  WriteFrame(const WriteFrame&) = delete;
  WriteFrame& operator=(const WriteFrame&) = delete;

  Db& db() { return lock_.db(); }
  const std::string& user() const { return user_; }
  const NetworkConfig& config() const { return config_; }
  bool spoke() const { return config_.is_spoke(); }

  std::string new_id(std::string_view table) { return fresh_record_id(db(), table); }
  // On a spoke, queues the change; throws "Failed to queue pending change:
  // ..." so nothing is written. Does nothing in other modes. The change is
  // kept even when the local write after it is refused: the hub judges it
  // on its own rows.
  void queue(std::string_view endpoint, std::string_view method, const std::string& payload);
  // Appends the audit row as the acting user; a failed row is ignored
  // unless it took the transaction with it.
  void audit(std::string_view action, std::string_view target, std::string_view details);
  // Keeps the write. A failed commit throws "Failed to commit transaction:
  // ..." and keeps nothing, the queued change included.
  void commit();

 private:
  WriteFrame(AppState& state, std::string user, int);

  std::string user_;
  SharedDb::Lock lock_;
  std::optional<Txn> txn_;
  NetworkConfig config_;
  bool queued_ = false;
  bool commit_tried_ = false;
};

}  // namespace kestrova
