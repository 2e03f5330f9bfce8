#include "hub/link_marks.h"

#include <atomic>

#include "hub/answers.h"

namespace kestrova {

namespace {

constexpr int64_t kKeepSeconds = kLinkMarkDays * 86400;
// Old marks are dropped every so many recorded nonces, besides at start.
constexpr unsigned kPruneEvery = 4096;
std::atomic<unsigned> recorded_since_prune{0};

}  // namespace

bool is_writing_method(std::string_view m) { return m == "POST" || m == "PATCH" || m == "PUT" || m == "DELETE"; }

bool nonce_seen(Db& db, const std::string& nonce) {
  Stmt st(db, "SELECT 1 FROM hub_nonces WHERE nonce = ?1");
  st.bind(1, nonce);
  return st.step();
}

bool record_nonce(Db& db, Admission& a, int64_t now) {
  if (a.nonce.empty() || a.nonce_recorded) return true;
  if (db.run("INSERT OR IGNORE INTO hub_nonces (nonce, seen_at) VALUES (?1, ?2)", {a.nonce, now}) == 0) return false;
  a.nonce_recorded = true;
  if (++recorded_since_prune % kPruneEvery == 0) prune_link_marks(db, now);
  return true;
}

std::optional<HttpResponse> recorded_answer(Db& db, const std::string& change_id) {
  if (change_id.empty()) return std::nullopt;
  Stmt st(db, "SELECT status, body FROM hub_change_ids WHERE change_id = ?1");
  st.bind(1, change_id);
  if (!st.step()) return std::nullopt;
  int status = static_cast<int>(st.int64(0));
  std::string body = st.text(1);
  return body.empty() ? status_answer(status) : text_answer(status, std::move(body));
}

void record_answer(Db& db, const std::string& change_id, int status, std::string_view body, int64_t now) {
  if (change_id.empty()) return;
  db.run("INSERT OR REPLACE INTO hub_change_ids (change_id, status, body, seen_at) VALUES (?1, ?2, ?3, ?4)",
         {change_id, int64_t{status}, body, now});
}

void prune_link_marks(Db& db, int64_t now) {
  db.run("DELETE FROM hub_nonces WHERE seen_at < ?1", {now - kKeepSeconds});
  db.run("DELETE FROM hub_change_ids WHERE seen_at < ?1", {now - kKeepSeconds});
}

}  // namespace kestrova
