#include "spoke/replay.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "core/errors.h"
#include "core/events.h"
#include "core/network_config.h"
#include "link/envelope.h"
#include "spoke/machine_id.h"
#include "spoke/probe.h"

namespace kestrova {

namespace {

struct Row {
  int64_t id;
  std::string endpoint, method, payload;
};

ReplayResult stopped(int64_t count, const std::string& reason) {
  return {count, "Replay stopped due to network error: " + reason};
}

// A mark is committed without waiting for the disk: in WAL mode with
// synchronous NORMAL it survives a crash of the program, and the next
// fully synced commit takes it to the disk. Waiting for the disk on each
// of thousands of rows would bound the replay by the disk's flushes. A mark
// lost to a power cut only sends its change once more, which the hub
// refuses as a conflict (409) or a missing row (404), and the row is marked
// then. The writer connection goes back to full sync before the lock goes.
struct NoDiskWait {
  Db& db;
  explicit NoDiskWait(Db& d) : db(d) { db.exec("PRAGMA synchronous = NORMAL"); }
  ~NoDiskWait() {
    try {
      db.exec("PRAGMA synchronous = FULL");
    } catch (const DbError&) {
    }
  }
};

bool accepted_method(const std::string& m) { return m == "POST" || m == "PATCH" || m == "PUT" || m == "DELETE"; }

}  // namespace

std::string without_passwords(const std::string& payload) {
  auto doc = nlohmann::ordered_json::parse(payload, nullptr, false);
  if (!doc.is_object()) return payload;
  bool changed = false;
  for (const char* member : {"old_password", "new_password", "password_clear", "temporary_password"}) {
    auto it = doc.find(member);
    if (it == doc.end()) continue;
    *it = "";
    changed = true;
  }
  return changed ? doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) : payload;
}

ReplayResult replay_pending_changes(EventSink* events, SharedDb& shared, HttpClient& client,
                                    const ConsoleLine& print) {
  std::vector<Row> rows;
  NetworkConfig config;
  std::string machine_id;
  // A lock refused while start-up holds writes ends this run; the next
  // pass tries again.
  try {
    auto lock = shared.lock();
    Db& db = lock.db();
    std::optional<Stmt> st;
    try {
      st.emplace(db, "SELECT id, endpoint, method, payload FROM pending_changes WHERE synced = 0 ORDER BY id ASC");
    } catch (const DbError& e) {
      return {0, std::string("Failed to prepare select: ") + e.what()};
    }
    try {
      while (st->step()) rows.push_back({st->int64(0), st->text(1), st->text(2), st->text(3)});
    } catch (const DbError& e) {
      return {0, std::string("Failed to parse row: ") + e.what()};
    }
    st.reset();
    try {
      config = load_network_config(db);
    } catch (const CmdError& e) {
      return {0, e.what()};
    }
    machine_id = get_machine_id(db);
  } catch (const CmdError& e) {
    return {0, e.what()};
  }
  if (rows.empty()) return {0, std::nullopt};

  int64_t count = 0;
  for (const Row& row : rows) {
    if (!config.hub_ip) return stopped(count, "Hub IP not configured");
    auto sealed = encrypt_payload(row.payload, config.auth_token);
    if (!sealed) return stopped(count, "Failed to encrypt replay payload: " + sealed.error);
    if (!accepted_method(row.method)) return stopped(count, "Unsupported method: " + row.method);

    HttpResult r = send_sealed(client, config, machine_id, row.method, row.endpoint, *sealed);
    if (!r) return stopped(count, "Network connection error: " + r.error);
    long status = r->status;
    if (status == 401 || status == 403) return stopped(count, "Hub refused the request: " + status_text(status));
    if (status >= 400 && status <= 499) {
      print("Permanent replay error (" + status_text(status) + "): " + row.endpoint +
            ". Marking as synced to unblock queue.");
    } else if (status < 200 || status > 299) {
      return stopped(count, "Server returned temporary error: " + status_text(status));
    }

    // A synced row keeps no password in clear.
    std::string kept = without_passwords(row.payload);
    try {
      auto lock = shared.lock();
      NoDiskWait quick(lock.db());
      if (kept == row.payload)
        lock.db().run("UPDATE pending_changes SET synced = 1 WHERE id = ?1", {row.id});
      else
        lock.db().run("UPDATE pending_changes SET synced = 1, payload = ?2 WHERE id = ?1", {row.id, kept});
    } catch (const std::runtime_error& e) {  // the database's message, or writes held
      return {count, std::string("Failed to update synced status: ") + e.what()};
    }
    ++count;
  }
  if (events) events->emit(kSyncComplete, nullptr);
  return {count, std::nullopt};
}

}  // namespace kestrova
