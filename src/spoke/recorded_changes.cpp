/*
 * Settles queued changes that the hub reports as recorded. The oldest unsent rows are read first
 * and their ids written into the request; the same list must then be passed to
 * settle_recorded_changes, which matches the answers to it by lower-case id. Matching rows are
 * marked synced, so a later pass over unsent rows skips them.
 */
#include "spoke/recorded_changes.h"

#include <map>
#include <nlohmann/json.hpp>

#include "link/binding.h"
#include "link/snapshot_tables.h"
#include "spoke/pull_guards.h"
#include "spoke/replay.h"

namespace kestrova {

namespace {

bool is_upload(const UnsentChange& c) { return c.method == "POST" && c.endpoint.ends_with("/attachments"); }

}  // namespace

std::vector<UnsentChange> oldest_unsent_changes(Db& db) {
  std::vector<UnsentChange> out;
  Stmt st(db, "SELECT id, change_id, CAST(method AS TEXT), CAST(endpoint AS TEXT) FROM pending_changes "
              "WHERE synced = 0 AND typeof(change_id) = 'text' AND change_id <> '' ORDER BY id LIMIT ?1");
  st.bind(1, static_cast<int64_t>(kNamedUnsentChanges));
  while (st.step()) out.push_back({st.int64(0), lower_ascii(st.text(1)), st.text(2), st.text(3)});
  return out;
}

std::string pull_request_text(const std::vector<UnsentChange>& named) {
  if (named.empty()) return "{}";
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& c : named) ids.push_back(c.change_id);
  // The replace handler keeps a stored id with invalid UTF-8 from making dump throw; such an id
  // goes out altered.
  return nlohmann::json{{kUnsentChangeIds, ids}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::set<std::string> settle_recorded_changes(Db& db, const std::vector<UnsentChange>& named,
                                              const std::vector<RecordedAnswer>& recorded) {
  // The pointers refer into named, which must outlive the map.
  std::map<std::string, const UnsentChange*> by_id;
  for (const auto& c : named) by_id[c.change_id] = &c;
  std::set<std::string> own_password_changes;
  for (const auto& r : recorded) {
    auto it = by_id.find(lower_ascii(r.change_id));
    if (it == by_id.end() || r.status < 200 || r.status > 299) continue;
    const UnsentChange& c = *it->second;
    // The same id taken for another route is not this change (the replay
    // will hear the hub's refusal of it).
    if ((r.method && *r.method != c.method) || (r.path && *r.path != c.endpoint)) continue;
    std::optional<std::string> payload;
    if (!is_upload(c)) {
      // The row is checked again because it may have been synced or removed since it was named;
      // then it is skipped. An upload skips this read, so its large payload is not loaded and
      // stays nullopt below.
      Stmt st(db, "SELECT CAST(payload AS TEXT) FROM pending_changes WHERE id = ?1 AND synced = 0");
      st.bind(1, c.row);
      if (!st.step()) continue;
      payload = st.text(0);
    }
    mark_synced(db, c.row, payload_kept_once_synced(payload));
    if (payload && c.method == "POST" && c.endpoint == "/auth/change_password")
      if (auto user = password_change_user(*payload)) own_password_changes.insert(std::move(*user));
  }
  return own_password_changes;
}

}  // namespace kestrova
