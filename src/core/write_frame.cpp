#include "core/write_frame.h"

#include "core/audit.h"
#include "core/errors.h"
#include "core/ids.h"
#include "core/pending_changes.h"
#include "core/permission.h"

namespace kestrova {

WriteFrame::WriteFrame(AppState& state, const std::string& token, Roles roles)
    : user_(check_permission(state, token, roles)), lock_(state.db->lock()), config_(load_network_config(lock_.db())) {}

std::string WriteFrame::new_id(std::string_view table) {
  // A clash is unlikely (32 random bits) but would fail the insert, or
  // worse, on a spoke queue a change for someone else's record.
  std::string sql = "SELECT 1 FROM " + std::string(table) + " WHERE id = ?1";
  for (;;) {
    std::string id = generate_id();
    Stmt st(db(), sql);
    st.bind(1, id);
    if (!st.step()) return id;
  }
}

void WriteFrame::queue(std::string_view endpoint, std::string_view method, const std::string& payload) {
  if (spoke()) queue_pending_change(db(), endpoint, method, payload);
}

void WriteFrame::audit(std::string_view action, std::string_view target, std::string_view details) {
  log_audit_in_txn(db(), "Failed to commit transaction", user_, action, target, details);
}

}  // namespace kestrova
