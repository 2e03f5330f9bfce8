/*
 * Writes and prunes audit rows. A failed insert comes back as text, which log_audit_in_txn turns
 * into an exception only when the transaction was lost with it.
 */
#include "core/audit.h"

#include <cstdio>

#include "core/clock.h"
#include "core/errors.h"

namespace kestrova {

std::string log_audit(Db& db, std::string_view user_id, std::string_view action, std::string_view target_id,
                      std::string_view details) {
  auto now = unix_seconds();
  if (!now) return "System time error";
  try {
    db.run("INSERT INTO audit_logs (user_id, action, target_id, details, timestamp) VALUES (?1, ?2, ?3, ?4, ?5)",
           {user_id, action, target_id, details, *now});
  } catch (const DbError& e) {
    std::string msg = std::string("Failed to insert audit log: ") + e.what();
    std::fprintf(stderr, "%s\n", msg.c_str());
    return msg;
  }
  return {};
}

void log_audit_in_txn(Db& db, std::string_view commit_phrase, std::string_view user_id, std::string_view action,
                      std::string_view target_id, std::string_view details) {
  // Read before the insert: only a transaction open now and gone afterwards shows that the failure
  // ended it.
  bool in_txn = db.in_transaction();
  std::string failure = log_audit(db, user_id, action, target_id, details);
  if (!failure.empty() && in_txn && !db.in_transaction())
    throw CmdError(std::string(commit_phrase) + ": " + failure);
}

int64_t prune_audit_logs(Db& db, int64_t now) {
  // A row exactly at the limit is kept: with now = 2592100 the cutoff is 100, so a row stamped 99
  // goes and one stamped 100 stays.
  return db.run("DELETE FROM audit_logs WHERE timestamp < ?1", {now - kAuditRetentionSeconds});
}

}  // namespace kestrova
