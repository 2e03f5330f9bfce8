// How a clinic write runs for both of its callers, the page's command and
// the hub's route: one function validates, writes and appends the audit row,
// on the writer connection inside the caller's open transaction, acting as
// `user`. The caller adds its own part around it: the command its session
// check and, on a spoke, the queued change; the route the body, the role
// check and the status.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "clinic/refusal.h"
#include "core/audit.h"
#include "core/write_frame.h"

namespace kestrova {

struct ClinicWrite {
  Db& db;
  const std::string& user;
  // On a spoke an id that names no row is not refused: its copy may not
  // have pulled that record yet, and the hub judges the queued change.
  bool spoke = false;

  void audit(std::string_view action, std::string_view target, std::string_view details) const {
    log_audit_in_txn(db, "Failed to commit transaction", user, action, target, details);
  }
  void require_found(bool found, const char* text) const { kestrova::require_found(found, spoke, text); }
  // A create keeps the id it is given (a spoke's, so both copies agree)
  // and makes a fresh one only for none or an empty one.
  std::string id_or_fresh(const std::optional<std::string>& id, std::string_view table) const {
    return id && !id->empty() ? *id : fresh_record_id(db, table);
  }
};

// The command's side: its frame's connection, user and mode.
inline ClinicWrite clinic_write(WriteFrame& w) { return {w.db(), w.user(), w.spoke()}; }

}  // namespace kestrova
