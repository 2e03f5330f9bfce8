// The administrators' view of the audit log: a page of it, its size, and
// pruning rows older than 30 days. None of them writes an audit row.
#include "core/audit.h"
#include "core/audit_log.h"
#include "core/clock.h"
#include "core/commands.h"
#include "core/errors.h"
#include "core/network_config.h"
#include "core/permission.h"
#include "core/write_frame.h"

namespace kestrova {

namespace {

json get_audit_logs(CommandContext& c, const Args& a) {
  auto r = c.state->db->read();
  check_permission(*c.state, r.db(), a.text("sessionToken"), {kAdmin});
  // Without arguments this is the newest 50 rows; limit 20 with offset 40 answers the 41st to the
  // 60th.
  int64_t limit = a.opt_int("limit").value_or(50);
  int64_t offset = a.opt_int("offset").value_or(0);
  // The value is dropped, but a configuration that cannot be read throws here and ends the command
  // before a row is listed.
  load_network_config(r.db());
  return list_audit_logs(r.db(), limit, offset);
}

json get_audit_logs_count(CommandContext& c, const Args& a) {
  auto r = c.state->db->read();
  check_permission(*c.state, r.db(), a.text("sessionToken"), {kAdmin});
  return or_fail("Failed to count audit logs", [&] { return count_audit_logs(r.db()); });
}

json delete_old_audit_logs(CommandContext& c, const Args& a) {
  // Done before lock() is taken, so the database lock is not yet held during the check.
  check_permission(*c.state, a.text("sessionToken"), {kAdmin});
  auto lock = c.state->db->lock();
  // Read once the lock is held, so time spent waiting for it does not age the cutoff; a clock
  // before 1970 throws and nothing is deleted.
  int64_t now = unix_seconds_or_fail();
  return or_fail("Failed to prune audit logs", [&] { return prune_audit_logs(lock.db(), now); });
}

}  // namespace

// The pruning entry names no Access and so counts as a write: it runs alone in its caller's order,
// while the two marked reads may overlap.
CommandList audit_commands() {
  return {
      {"get_audit_logs",
       {{"sessionToken", ArgKind::Text}, {"limit", ArgKind::OptInt}, {"offset", ArgKind::OptInt}},
       Run::Sync,
       get_audit_logs, Access::Read},
      {"get_audit_logs_count", {{"sessionToken", ArgKind::Text}}, Run::Sync, get_audit_logs_count, Access::Read},
      {"delete_old_audit_logs", {{"sessionToken", ArgKind::Text}}, Run::Sync, delete_old_audit_logs},
  };
}

}  // namespace kestrova
