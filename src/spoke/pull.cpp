#include "spoke/pull.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <utility>

#include "core/errors.h"
#include "core/events.h"
#include "core/network_config.h"
#include "link/envelope.h"
#include "spoke/machine_id.h"
#include "spoke/probe.h"
#include "spoke/snapshot_reader.h"

namespace kestrova {

namespace {

constexpr std::chrono::seconds kPullFirstByte{10};

// users: failed_attempts and lockout_until.
constexpr int kFailedAttempts = 6;
constexpr int kLockoutUntil = 7;

std::string insert_sql(const SyncTableDef& def) {
  std::string cols, params;
  for (size_t c = 0; c < def.columns.size(); ++c) {
    if (c) {
      cols += ", ";
      params += ", ";
    }
    cols += def.columns[c].name;
    params += "?" + std::to_string(c + 1);
  }
  return std::string("INSERT INTO ") + def.member + " (" + cols + ") VALUES (" + params + ")";
}

// A local lockout must survive the pull: each user keeps the larger of
// the local and the hub's counters.
void keep_local_lockouts(Db& db, SyncTable& users) {
  std::map<std::string, std::pair<int64_t, int64_t>> local;
  Stmt st(db, "SELECT id, failed_attempts, lockout_until FROM users");
  while (st.step()) local[st.text(0)] = {st.int64(1), st.int64(2)};
  const size_t width = sync_tables()[0].columns.size();
  for (size_t r = 0; r < users.rows; ++r) {
    Value* row = &users.cells[r * width];
    auto it = local.find(std::get<std::string>(row[0].v));
    if (it == local.end()) continue;
    auto& failed = std::get<int64_t>(row[kFailedAttempts].v);
    auto& until = std::get<int64_t>(row[kLockoutUntil].v);
    failed = std::max(failed, it->second.first);
    until = std::max(until, it->second.second);
  }
}

// Steps 10.2 to 10.5: one transaction, children deleted first, parents
// inserted first. Throws DbError with the database's message.
void reload(Db& db, SyncData& data) {
  Txn txn(db);
  keep_local_lockouts(db, data.tables[0]);
  const auto& defs = sync_tables();
  for (auto it = defs.rbegin(); it != defs.rend(); ++it) db.exec(std::string("DELETE FROM ") + it->member);
  for (size_t t = 0; t < defs.size(); ++t) {
    const SyncTable& table = data.tables[t];
    if (table.rows == 0) continue;
    const size_t width = defs[t].columns.size();
    Stmt st(db, insert_sql(defs[t]));
    for (size_t r = 0; r < table.rows; ++r) {
      for (size_t c = 0; c < width; ++c) st.bind(static_cast<int>(c + 1), table.cells[r * width + c]);
      st.run();
      sqlite3_reset(st.handle());
    }
  }
  txn.commit();
}

}  // namespace

HttpLimits pull_limits() {
  HttpLimits l;
  l.connect = kPullFirstByte;
  l.low_speed_bytes = 1;
  l.low_speed_time = kPullFirstByte;
  return l;
}

std::optional<std::string> pull_from_hub(EventSink* events, SharedDb& shared, HttpClient& client,
                                         const ConsoleLine& print) {
  NetworkConfig config;
  std::string machine_id;
  try {
    auto lock = shared.lock();
    config = load_network_config(lock.db());
  } catch (const CmdError& e) {
    return e.what();
  }
  if (!config.hub_ip) return "Hub IP not configured";
  auto sealed = encrypt_payload("{}", config.auth_token);
  if (!sealed) return "Encrypt error: " + sealed.error;
  try {
    auto lock = shared.lock();
    machine_id = get_machine_id(lock.db());
  } catch (const CmdError& e) {  // writes held at start-up
    return e.what();
  }

  HttpResult r = send_sealed(client, config, machine_id, "GET", "/sync/pull", *sealed);
  if (!r) {
    if (r.status_seen >= 200 && r.status_seen <= 299) return "Failed to parse response: " + r.error;
    return "Network error: " + r.error;
  }
  if (!r->success()) return "Hub returned error: " + status_text(r->status);
  std::string body = std::move(r.reply->body);
  r.reply.reset();

  auto envelope = parse_encrypted_envelope(body);
  if (!envelope) return "Failed to parse response: " + envelope.error;
  std::string().swap(body);
  auto plain = decrypt_payload(*envelope, config.auth_token);
  if (!plain) return "Failed to decrypt response: " + plain.error;
  auto parsed = parse_sync_data(*plain);
  if (!parsed.data) return "Failed to parse SyncData: " + parsed.error;

  std::optional<SharedDb::Lock> lock;
  try {
    lock.emplace(shared);
  } catch (const CmdError& e) {
    return e.what();
  }
  {
    Db& db = lock->db();
    try {
      db.exec("PRAGMA foreign_keys = OFF");
    } catch (const DbError& e) {
      return std::string(e.what());
    }
    std::optional<std::string> failed;
    try {
      reload(db, *parsed.data);
    } catch (const DbError& e) {
      failed = e.what();
    }
    // On every way out, success or not, before the lock goes.
    try {
      db.exec("PRAGMA foreign_keys = ON");
    } catch (const DbError&) {
    }
    if (failed) return failed;
  }
  lock.reset();
  if (events) events->emit(kSyncComplete, nullptr);
  print("Successfully pulled data from Hub.");
  return std::nullopt;
}

}  // namespace kestrova
