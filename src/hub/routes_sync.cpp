#include <chrono>
#include <set>

#include "core/errors.h"
#include "hub/answers.h"
#include "hub/link_marks.h"
#include "hub/routes.h"
#include "hub/snapshot.h"
#include "hub/snapshot_gate.h"
#include "link/json_reader.h"
#include "link/pull_turn.h"
#include "link/snapshot_tables.h"

namespace kestrova {

namespace {

using namespace std::chrono_literals;

constexpr size_t kPiece = 256 * 1024;  // the text held per pull at a time
constexpr auto kLongestPull = 10min;   // a spoke gives up then too

struct SpokeLeft {};

// The unsent change ids our spokes name in their pull (in lower case, each
// once); none for a peer's {} or any body that names none, served as
// before.
std::optional<std::set<std::string>> named_change_ids(const std::string& body) {
  auto doc = parse_json(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(kUnsentChangeIds);
  if (it == doc.end()) return std::nullopt;
  const char* kShape = "unsent_change_ids must be an array of texts";
  if (!it->is_array()) throw HubRefusal(400, kShape);
  std::set<std::string> ids;
  for (const auto& id : *it) {
    if (!id.is_string()) throw HubRefusal(400, kShape);
    ids.insert(lower_ascii(id.get<std::string>()));
  }
  return ids;
}

// The member that says which of them this hub has recorded, read in the
// snapshot's own transaction: a change listed here is in the lists too.
// One statement whatever the number named, in the order of the ids.
std::string recorded_changes_member(Db& db, const std::set<std::string>& ids) {
  const auto& col = sync_columns::kRecordedChanges;
  Stmt st(db, "SELECT change_id, method, path, status FROM hub_change_ids "
              "WHERE change_id IN (SELECT value FROM json_each(?1)) ORDER BY change_id");
  st.bind(1, nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? nlohmann::ordered_json(*t) : nullptr; };
  while (st.step())
    list.push_back({{col[0].name, st.text(0)},
                    {col[1].name, text_or_null(st.opt_text(1))},
                    {col[2].name, text_or_null(st.opt_text(2))},
                    {col[3].name, st.int64(3)}});
  return std::string("\"") + kRecordedChanges.member + "\":" +
         list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The tables are read in one read transaction on a connection of their own,
// so they agree with each other and no write of the clinic waits for them.
// The text is sent (sealed by the middleware) piece by piece as it is
// written, once this pull has its turn (else 503 after kPullTurnWait, which
// a spoke waits out). A reader slower than the server's low-speed rule, a
// table that cannot be read, or a pull past its time ends the turn and
// breaks the answer off before the envelope's tag, so the spoke never
// takes a partial snapshot for a whole one. A body naming the desk's unsent
// change ids adds which of them are recorded (link/snapshot_tables.h); any
// other body (a peer sends {}) is served the eleven lists alone.
HttpResponse hub_sync_pull(HubRequest& r) {
  auto db = r.state.db;
  auto named = named_change_ids(r.http.body);
  auto turn = std::make_shared<std::shared_ptr<void>>();
  HttpResponse answer;
  answer.content_type = kJsonType;
  answer.before_stream = [turn](const StreamWriter& out) -> std::optional<HttpResponse> {
    *turn = snapshot_gate().enter(kPullTurnWait, [&out] { return out.open(); });
    if (!*turn) return status_answer(503);
    return std::nullopt;
  };
  answer.stream = [db, turn, named = std::move(named)](StreamWriter& out) {
    auto until = std::chrono::steady_clock::now() + kLongestPull;
    ignore_failure<SpokeLeft>("a spoke that hung up needs no more of the snapshot", [&] {
      auto reader = db->read();
      Txn txn(reader.db());
      std::string more = named ? recorded_changes_member(reader.db(), *named) : std::string();
      write_sync_snapshot(
          reader.db(), kPiece,
          [&](std::string& piece) {
            if (std::chrono::steady_clock::now() > until) throw SyncSnapshotError("a pull ran past 10 minutes");
            if (!out.write(piece)) throw SpokeLeft{};
          },
          more);
      txn.commit();
    });
    turn->reset();
  };
  return answer;
}

// Our spokes' ping: a few bytes whatever the clinic's size, sealed and
// bound by the middleware like any answer, so the probe learns that the
// hub holds the token and answers this very request. (Peers built without
// it ping GET /queue, which is served as before.)
HttpResponse hub_sync_ping(HubRequest&) { return json_answer(nlohmann::json{{"pong", true}}); }

}  // namespace

std::vector<HubRoute> sync_routes() {
  return {
      {"GET", "/sync/pull", hub_sync_pull},
      {"GET", "/sync/ping", hub_sync_ping},
  };
}

}  // namespace kestrova
