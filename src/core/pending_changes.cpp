#include "core/pending_changes.h"

#include <sqlite3.h>

#include "core/clock.h"
#include "core/errors.h"
#include "core/ids.h"

namespace kestrova {

void queue_pending_change(Db& db, std::string_view endpoint, std::string_view method, std::string_view payload) {
  int64_t now = unix_seconds().value_or(0);
  // A random id of its own: row ids start again after a reinstall, and the
  // hub keeps the ids it has applied.
  or_fail("Failed to queue pending change", [&] {
    Stmt st(db, "INSERT INTO pending_changes (endpoint, method, payload, created_at, synced, change_id) "
                "VALUES (?1, ?2, ?3, ?4, 0, ?5)");
    st.bind(1, endpoint);
    st.bind(2, method);
    // Bound where it lies: an attachment's payload is tens of megabytes,
    // and a bound value would otherwise be copied twice before the insert.
    if (sqlite3_bind_text64(st.handle(), 3, payload.data() ? payload.data() : "", payload.size(), SQLITE_STATIC,
                            SQLITE_UTF8) != SQLITE_OK)
      throw db.error();
    st.bind(4, now);
    st.bind(5, uuid_v4());
    st.run();
  });
}

std::optional<QueuedChange> QueuedChange::read(Db& db, int64_t id) {
  // typeof() reads the value's type without its content.
  Stmt st(db, "SELECT endpoint, method, change_id, typeof(payload) FROM pending_changes WHERE id = ?1 AND synced = 0");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  if (std::string type = st.text(3); type != "text")
    throw DbError("Invalid column type " + type + " at index: 2, name: payload");
  QueuedChange c;
  c.id = id;
  c.endpoint = st.text(0);
  c.method = st.text(1);
  c.change_id = st.opt_text(2);
  // An incremental reader: the payload's pages are read as its pieces are
  // asked for, never all at once.
  if (sqlite3_blob_open(db.handle(), "main", "pending_changes", "payload", id, 0, &c.blob_) != SQLITE_OK) {
    DbError e = db.error();
    if (c.blob_) sqlite3_blob_close(c.blob_);
    c.blob_ = nullptr;
    throw e;
  }
  c.size_ = static_cast<uint64_t>(sqlite3_blob_bytes(c.blob_));
  return c;
}

QueuedChange::~QueuedChange() {
  if (blob_) sqlite3_blob_close(blob_);
}

QueuedChange::QueuedChange(QueuedChange&& o) noexcept { *this = std::move(o); }

QueuedChange& QueuedChange::operator=(QueuedChange&& o) noexcept {
  if (this == &o) return *this;
  if (blob_) sqlite3_blob_close(blob_);
  id = o.id;
  endpoint = std::move(o.endpoint);
  method = std::move(o.method);
  change_id = std::move(o.change_id);
  blob_ = o.blob_;
  size_ = o.size_;
  offset_ = o.offset_;
  o.blob_ = nullptr;
  return *this;
}

std::string QueuedChange::next(size_t n) {
  if (n > size_ - offset_) n = static_cast<size_t>(size_ - offset_);
  std::string piece(n, '\0');
  if (n > 0) {
    int rc = sqlite3_blob_read(blob_, piece.data(), static_cast<int>(n), static_cast<int>(offset_));
    if (rc != SQLITE_OK) throw DbError(sqlite3_errstr(rc), rc);
  }
  offset_ += n;
  return piece;
}

std::string QueuedChange::whole() {
  offset_ = 0;
  return next(static_cast<size_t>(size_));
}

}  // namespace kestrova
