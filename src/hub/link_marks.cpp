#include "hub/link_marks.h"

#include <algorithm>
#include <atomic>

#include "hub/answers.h"

namespace kestrova {

namespace {

// Old marks are dropped every so many recorded nonces, besides at start.
constexpr unsigned kPruneEvery = 4096;
std::atomic<unsigned> recorded_since_prune{0};

// The high-water mark is one row of hub_nonces under a name no nonce has
// (nonces are hex digits); its time is never older than what a prune keeps.
constexpr const char* kHighWaterRow = "latest";

}  // namespace

bool is_writing_method(std::string_view m) { return m == "POST" || m == "PATCH" || m == "PUT" || m == "DELETE"; }

bool nonce_seen(Db& db, const std::string& nonce) {
  Stmt st(db, "SELECT 1 FROM hub_nonces WHERE nonce = ?1");
  st.bind(1, nonce);
  return st.step();
}

bool record_nonce(Db& db, Admission& a, int64_t now) {
  if (a.nonce.empty() || a.nonce_recorded) return true;
  int64_t kept_from = std::max(now, a.sent_at);
  if (db.run("INSERT OR IGNORE INTO hub_nonces (nonce, seen_at) VALUES (?1, ?2)", {a.nonce, kept_from}) == 0)
    return false;
  a.nonce_recorded = true;
  if (++recorded_since_prune % kPruneEvery == 0) prune_link_marks(db, now);
  return true;
}

std::optional<RecordedChange> recorded_change(Db& db, const std::string& change_id) {
  if (change_id.empty()) return std::nullopt;
  Stmt st(db, "SELECT status, body, method, path, user_id FROM hub_change_ids WHERE change_id = ?1");
  st.bind(1, change_id);
  if (!st.step()) return std::nullopt;
  int status = static_cast<int>(st.int64(0));
  std::string body = st.text(1);
  return RecordedChange{body.empty() ? status_answer(status) : text_answer(status, std::move(body)), st.opt_text(2),
                        st.opt_text(3), st.opt_text(4)};
}

void record_answer(Db& db, const std::string& change_id, std::string_view method, std::string_view path,
                   std::string_view user, int status, std::string_view body, int64_t now) {
  if (change_id.empty()) return;
  Value who = user.empty() ? Value(nullptr) : Value(std::string(user));
  if (status >= 200 && status <= 299) {
    db.run("INSERT OR REPLACE INTO hub_change_ids (change_id, status, body, seen_at, method, path, user_id) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
           {change_id, int64_t{status}, body, now, method, path, who});
    return;
  }
  db.run("INSERT INTO hub_change_ids (change_id, status, body, seen_at, method, path, user_id) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(change_id) DO UPDATE SET status = excluded.status, "
         "body = excluded.body, seen_at = excluded.seen_at, method = excluded.method, path = excluded.path, "
         "user_id = excluded.user_id WHERE hub_change_ids.status NOT BETWEEN 200 AND 299",
         {change_id, int64_t{status}, body, now, method, path, who});
}

void prune_link_marks(Db& db, int64_t now) {
  // Kept first: whatever this prune forgets, the link's clock stays past it
  // at every later start, so an envelope whose nonce went is stale there.
  db.run("INSERT INTO hub_nonces (nonce, seen_at) VALUES (?1, ?2) "
         "ON CONFLICT(nonce) DO UPDATE SET seen_at = max(seen_at, excluded.seen_at)",
         {std::string(kHighWaterRow), now});
  db.run("DELETE FROM hub_nonces WHERE seen_at < ?1", {now - kLinkMarkSeconds});
  db.run("DELETE FROM hub_change_ids WHERE seen_at < ?1", {now - kLinkMarkSeconds});
}

int64_t kept_link_time(Db& db) {
  Stmt st(db, "SELECT seen_at FROM hub_nonces WHERE nonce = ?1");
  st.bind(1, std::string(kHighWaterRow));
  return st.step() ? st.int64(0) : 0;
}

}  // namespace kestrova
