#pragma once

#include <string>
#include <string_view>

#include "core/db.h"

namespace kestrova {

// Appends one audit row stamped with the current second. Callers hold the
// database lock (inside their transaction, if any) and ignore the answer:
// an empty text on success, else the failure (printed on stderr too).
std::string log_audit(Db& db, std::string_view user_id, std::string_view action, std::string_view target_id,
                      std::string_view details);

// The same inside the caller's transaction: a failed row is still ignored,
// unless SQLite abandoned the whole transaction with it (full disk, I/O
// error); the statements after it would then each commit on their own, so
// this throws CmdError("<commit_phrase>: <the audit failure>") instead.
void log_audit_in_txn(Db& db, std::string_view commit_phrase, std::string_view user_id, std::string_view action,
                      std::string_view target_id, std::string_view details);

// Deletes audit rows older than 30 days before `now`; answers the count.
int64_t prune_audit_logs(Db& db, int64_t now);

constexpr int64_t kAuditRetentionSeconds = 2592000;

}  // namespace kestrova
