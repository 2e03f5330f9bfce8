/*
 * Holds a write command inside one locked transaction, from the role check to commit or rollback.
 * The constructors settle the user first, then lock, begin and read the configuration. queue()
 * sets a savepoint right behind its change, and the destructor returns to it when commit() was not
 * tried.
 */
#include "core/write_frame.h"

#include "core/audit.h"
#include "core/errors.h"
#include "core/ids.h"
#include "core/pending_changes.h"
#include "core/permission.h"

namespace kestrova {

// The table name cannot be a bound parameter and goes into the SQL as it is, so it must come from
// the program, not from input.
std::string fresh_record_id(Db& db, std::string_view table) {
  std::string sql = "SELECT 1 FROM " + std::string(table) + " WHERE id = ?1";
  for (;;) {
    std::string id = generate_id();
    Stmt st(db, sql);
    st.bind(1, id);
    if (!st.step()) return id;
  }
}

WriteFrame::WriteFrame(AppState& state, const std::string& token, Roles roles)
    : WriteFrame(state, check_permission(state, token, roles), 0) {}

WriteFrame::WriteFrame(AppState& state, std::string user) : WriteFrame(state, std::move(user), 0) {}

// The unnamed int only tells this overload from the public one that delegates to it.
WriteFrame::WriteFrame(AppState& state, std::string user, int)
    : user_(std::move(user)), lock_(state.db->lock()) {
  or_fail("Transaction error", [&] { txn_.emplace(lock_.db()); });
  config_ = load_network_config(lock_.db());
}

WriteFrame::~WriteFrame() {
  if (commit_tried_ || !queued_) return;  // txn_ rolls back what it still holds
  // Keep the queued change alone: undo what followed it, commit it.
  ignore_failure<DbError>("a destructor must not throw; the transaction's rollback then keeps nothing",
                         [&] { db().exec("ROLLBACK TO queued; COMMIT"); });
}

void WriteFrame::commit() {
  // Set before the attempt, so that after a failed commit the destructor does not commit the
  // queued change alone.
  commit_tried_ = true;
  or_fail("Failed to commit transaction", [&] { txn_->commit(); });
}

void WriteFrame::queue(std::string_view endpoint, std::string_view method, const std::string& payload) {
  if (!spoke()) return;
  queue_pending_change(db(), endpoint, method, payload);
  if (!queued_) or_fail("Failed to queue pending change", [&] { db().exec("SAVEPOINT queued"); });
  queued_ = true;
}

void WriteFrame::audit(std::string_view action, std::string_view target, std::string_view details) {
  log_audit_in_txn(db(), "Failed to commit transaction", user_, action, target, details);
}

}  // namespace kestrova
