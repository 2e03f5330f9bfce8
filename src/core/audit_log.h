// Reading the audit log: the newest-first listing shared by the page's
// command and the hub's audit-log route, and the row count.
#pragma once

#include <cstdint>

#include "core/command.h"
#include "core/db.h"

namespace kestrova {

// AuditLogEntry objects ordered by timestamp, newest first; a negative limit
// means no limit. "Unknown" stands for a user that no longer exists. Throws
// CmdError with the read failure texts ("Failed to prepare query: ..." ...).
json list_audit_logs(Db& db, int64_t limit, int64_t offset);

// Throws DbError.
int64_t count_audit_logs(Db& db);

}  // namespace kestrova
