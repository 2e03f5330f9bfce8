#include "spoke/replay.h"

#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/errors.h"
#include "core/events.h"
#include "core/network_config.h"
#include "link/envelope.h"
#include "link/envelope_stream.h"
#include "spoke/machine_id.h"
#include "spoke/probe.h"

namespace kestrova {

namespace {

struct Row {
  int64_t id = 0;
  std::string endpoint, method, payload;
  std::optional<std::string> change_id;
};

ReplayResult stopped(int64_t count, const std::string& reason) {
  return {count, "Replay stopped due to network error: " + reason};
}

bool accepted_method(const std::string& m) { return m == "POST" || m == "PATCH" || m == "PUT" || m == "DELETE"; }

// One row, read when its turn comes: a pass never holds more than one
// queued payload (an attachment's may be tens of megabytes).
std::optional<Row> read_row(SharedDb& shared, int64_t id) {
  auto lock = shared.lock();
  Stmt st(lock.db(), "SELECT endpoint, method, payload, change_id FROM pending_changes WHERE id = ?1 AND synced = 0");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return Row{id, st.text(0), st.text(1), st.text(2), st.opt_text(3)};
}

HttpHeaders change_headers(const std::string& machine_id, const Row& row) {
  HttpHeaders headers;
  add_machine_id_header(headers, machine_id);
  headers.emplace_back("Content-Type", "application/json");
  // The hub answers a change it has applied already without applying it
  // again; a hub that does not know the header ignores it.
  if (row.change_id && !row.change_id->empty()) headers.emplace_back("X-Change-ID", *row.change_id);
  return headers;
}

// Sends the row sealed under the token. A large payload is sealed piece by
// piece as the client reads it, so its envelope is never held whole.
HttpResult send_change(HttpClient& client, const NetworkConfig& config, const std::string& machine_id, Row& row,
                       std::string& seal_error) {
  HttpHeaders headers = change_headers(machine_id, row);
  std::string url = hub_url(config, row.endpoint);
  if (row.payload.size() < kSealWhileSendingAbove) {
    auto sealed = encrypt_payload(row.payload, config.auth_token);
    if (!sealed) {
      seal_error = sealed.error;
      return {};
    }
    return client.request(row.method, url, headers, serialize_envelope(*sealed));
  }
  std::unique_ptr<EnvelopeSealer> sealer;
  try {
    sealer = std::make_unique<EnvelopeSealer>(config.auth_token);
  } catch (const std::exception& e) {
    seal_error = e.what();
    return {};
  }
  std::string pending = sealer->head();
  size_t taken = 0, sent = 0;
  bool finished = false;
  std::string_view plain = row.payload;
  HttpBodySource source;
  source.size = EnvelopeSealer::envelope_size(plain.size());
  source.read = [&](char* buf, size_t n) -> long {
    try {
      while (sent == pending.size() && !finished) {
        pending.clear();
        sent = 0;
        if (taken < plain.size()) {
          size_t piece = std::min<size_t>(plain.size() - taken, 64 * 1024);
          pending = sealer->update(plain.substr(taken, piece));
          taken += piece;
        } else {
          pending = sealer->finish();
          finished = true;
        }
      }
    } catch (const std::exception& e) {
      seal_error = e.what();
      return -1;
    }
    size_t k = std::min(n, pending.size() - sent);
    std::memcpy(buf, pending.data() + sent, k);
    sent += k;
    return static_cast<long>(k);
  };
  HttpResult r = client.stream(row.method, url, headers, &source, nullptr);
  return r;
}

// A hub that knows the token seals every answer with a body; one that
// does not cannot, and must not be believed.
bool opens_under_token(const std::string& body, const std::string& token) {
  auto envelope = parse_encrypted_envelope(body);
  return envelope && decrypt_payload(*envelope, token);
}

// The acting user of a payload as the page knows them: the user name when
// this copy has the account, else the id as queued.
std::string acting_user(Db& db, const std::string& payload) {
  auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (!doc.is_object() || !doc.contains("user_id") || !doc["user_id"].is_string()) return "an unknown user";
  std::string id = doc["user_id"];
  try {
    Stmt st(db, "SELECT username FROM users WHERE id = ?1");
    st.bind(1, id);
    if (st.step()) return st.text(0);
  } catch (const DbError&) {
  }
  return id;
}

}  // namespace

HttpLimits replay_limits() {
  HttpLimits l;
  l.connect = kReplayConnect;
  l.low_speed_bytes = kReplayLowSpeedBytes;
  l.low_speed_time = kReplayLowSpeedTime;
  return l;
}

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
  std::vector<int64_t> ids;
  NetworkConfig config;
  std::string machine_id;
  // A lock refused while start-up holds writes ends this run; the next
  // pass tries again.
  try {
    auto lock = shared.lock();
    Db& db = lock.db();
    std::optional<Stmt> st;
    try {
      st.emplace(db, "SELECT id FROM pending_changes WHERE synced = 0 ORDER BY id ASC");
    } catch (const DbError& e) {
      return {0, std::string("Failed to prepare select: ") + e.what()};
    }
    try {
      while (st->step()) ids.push_back(st->int64(0));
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
  if (ids.empty()) return {0, std::nullopt};

  int64_t count = 0;
  for (int64_t id : ids) {
    if (!config.hub_ip) return stopped(count, "Hub IP not configured");
    std::optional<Row> row;
    try {
      row = read_row(shared, id);
    } catch (const std::runtime_error& e) {
      return {count, std::string("Failed to parse row: ") + e.what()};
    }
    if (!row) continue;  // settled meanwhile
    if (!accepted_method(row->method)) return stopped(count, "Unsupported method: " + row->method);

    std::string seal_error;
    HttpResult r = send_change(client, config, machine_id, *row, seal_error);
    if (!seal_error.empty()) return stopped(count, "Failed to encrypt replay payload: " + seal_error);
    if (!r) return stopped(count, "Network connection error: " + r.error);
    long status = r->status;
    bool refused = false;
    if (status == 401) return stopped(count, "Hub refused the request: " + status_text(status));
    if (status == 403) {
      refused = true;  // the user may no longer make this change: it never will be taken
    } else if (status >= 400 && status <= 499) {
      print("Permanent replay error (" + status_text(status) + "): " + row->endpoint +
            ". Marking as synced to unblock queue.");
    } else if (status < 200 || status > 299) {
      return stopped(count, "Server returned temporary error: " + status_text(status));
    } else if (!r->body.empty() && !opens_under_token(r->body, config.auth_token)) {
      return stopped(count, "The hub's answer does not open under the network token (is it the clinic's hub?)");
    }

    // A synced row keeps no password in clear.
    std::string kept = without_passwords(row->payload);
    std::string user;
    try {
      auto lock = shared.lock();
      if (refused) user = acting_user(lock.db(), row->payload);
      if (kept == row->payload)
        lock.db().run("UPDATE pending_changes SET synced = 1 WHERE id = ?1", {row->id});
      else
        lock.db().run("UPDATE pending_changes SET synced = 1, payload = ?2 WHERE id = ?1", {row->id, kept});
    } catch (const std::runtime_error& e) {  // the database's message, or writes held
      return {count, std::string("Failed to update synced status: ") + e.what()};
    }
    if (refused) {
      print("Permanent replay error (" + status_text(status) + "): " + row->method + " " + row->endpoint + " by " +
            user + " was refused by the hub. Marking as synced to unblock queue.");
      if (events) events->emit(kChangeRefused, "A change by " + user + " was refused by the hub: " + row->endpoint);
    }
    ++count;
  }
  if (events) events->emit(kSyncComplete, nullptr);
  return {count, std::nullopt};
}

}  // namespace kestrova
