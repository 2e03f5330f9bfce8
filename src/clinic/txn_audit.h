// Audit rows written inside a command's transaction.
#pragma once

#include <string>
#include <string_view>

#include "core/audit.h"
#include "core/errors.h"

namespace kestrova {

// An audit row's failure is ignored, unless it took the whole transaction
// with it (SQLite abandons it on a full disk or an I/O error): the
// statements after it would then each commit on their own, so the caller
// stops with "<commit_phrase>: <the audit failure>" and nothing is kept.
inline void audit_in_txn(Db& db, std::string_view commit_phrase, std::string_view user_id, std::string_view action,
                         std::string_view target_id, std::string_view details) {
  std::string failure = log_audit(db, user_id, action, target_id, details);
  if (!failure.empty() && !db.in_transaction()) throw CmdError(std::string(commit_phrase) + ": " + failure);
}

}  // namespace kestrova
