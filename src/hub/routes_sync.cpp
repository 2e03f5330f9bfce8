#include <chrono>

#include "core/errors.h"
#include "hub/answers.h"
#include "hub/routes.h"
#include "hub/snapshot.h"
#include "hub/snapshot_gate.h"
#include "link/pull_turn.h"

namespace kestrova {

namespace {

using namespace std::chrono_literals;

constexpr size_t kPiece = 256 * 1024;  // the text held per pull at a time
constexpr auto kLongestPull = 10min;   // a spoke gives up then too

struct SpokeLeft {};

// The tables are read in one read transaction on a connection of their own,
// so they agree with each other and no write of the clinic waits for them.
// The text is sent (sealed by the middleware) piece by piece as it is
// written, once this pull has its turn (else 503 after kPullTurnWait, which
// a spoke waits out). A reader slower than the server's low-speed rule, a
// table that cannot be read, or a pull past its time ends the turn and
// breaks the answer off before the envelope's tag, so the spoke never
// takes a partial snapshot for a whole one. The body (spokes send {}) is
// not read.
HttpResponse hub_sync_pull(HubRequest& r) {
  auto db = r.state.db;
  auto turn = std::make_shared<std::shared_ptr<void>>();
  HttpResponse answer;
  answer.content_type = kJsonType;
  answer.before_stream = [turn](const StreamWriter& out) -> std::optional<HttpResponse> {
    *turn = snapshot_gate().enter(kPullTurnWait, [&out] { return out.open(); });
    if (!*turn) return status_answer(503);
    return std::nullopt;
  };
  answer.stream = [db, turn](StreamWriter& out) {
    auto until = std::chrono::steady_clock::now() + kLongestPull;
    ignore_failure<SpokeLeft>("a spoke that hung up needs no more of the snapshot", [&] {
      auto reader = db->read();
      Txn txn(reader.db());
      write_sync_snapshot(reader.db(), kPiece, [&](std::string& piece) {
        if (std::chrono::steady_clock::now() > until) throw SyncSnapshotError("a pull ran past 10 minutes");
        if (!out.write(piece)) throw SpokeLeft{};
      });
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
