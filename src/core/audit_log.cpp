#include "core/audit_log.h"

#include <sqlite3.h>

#include "core/rows.h"

namespace kestrova {

json list_audit_logs(Db& db, int64_t limit, int64_t offset) {
  return read_rows(db,
                   // The page is cut first and joined after, so a busy month's
                   // log costs one ordered scan, not a user lookup per row.
                   "SELECT a.id, a.user_id, u.username, a.action, a.target_id, a.details, a.timestamp "
                   "FROM (SELECT id AS page_id, timestamp AS page_ts FROM audit_logs "
                   "ORDER BY timestamp DESC LIMIT ?1 OFFSET ?2) p JOIN audit_logs a ON a.id = p.page_id "
                   "LEFT JOIN users u ON a.user_id = u.id ORDER BY p.page_ts DESC",
                   {limit, offset}, [](const Stmt& s) {
                     json j;
                     j["id"] = s.int64(0);
                     j["user_id"] = s.text(1);
                     j["username"] = sqlite3_column_type(s.handle(), 2) == SQLITE_TEXT ? s.text(2) : "Unknown";
                     j["action"] = s.text(3);
                     j["target_id"] = s.text(4);
                     j["details"] = s.text(5);
                     j["timestamp"] = s.int64(6);
                     return j;
                   });
}

int64_t count_audit_logs(Db& db) {
  Stmt st(db, "SELECT COUNT(*) FROM audit_logs");
  st.first_row();
  return st.int64(0);
}

}  // namespace kestrova
