#include "spoke/replay.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/errors.h"
#include "core/events.h"
#include "core/network_config.h"
#include "core/pending_changes.h"
#include "link/envelope.h"
#include "link/binding.h"
#include "link/envelope_stream.h"
#include "spoke/change_route.h"
#include "spoke/machine_id.h"
#include "spoke/probe.h"

namespace kestrova {

namespace {

Result<int64_t> stopped(const std::string& reason) {
  return Result<int64_t>::fail("Replay stopped due to network error: " + reason);
}

bool accepted_method(const std::string& m) { return m == "POST" || m == "PATCH" || m == "PUT" || m == "DELETE"; }

HttpHeaders change_headers(const std::string& machine_id, const QueuedChange& row) {
  HttpHeaders headers;
  add_machine_id_header(headers, machine_id);
  headers.emplace_back("Content-Type", "application/json");
  // The hub answers a change it has applied already without applying it
  // again; a hub that does not know the header ignores it.
  if (row.change_id && !row.change_id->empty()) headers.emplace_back("X-Change-ID", *row.change_id);
  return headers;
}

// Whether a payload may hold one of the password members, judged from its
// text piece by piece as it is sent: such a member's name is either spelt
// out ("password") or written with a \u escape, so a text with neither
// holds none, and a large payload need not be read whole to be kept.
class PasswordHint {
 public:
  void feed(std::string_view piece) {
    if (found_) return;
    std::string edge = tail_;
    edge.append(piece.substr(0, kKeep));
    found_ = holds(edge) || holds(piece);
    tail_ = piece.size() >= kKeep ? std::string(piece.substr(piece.size() - kKeep))
                                  : edge.substr(edge.size() - std::min(edge.size(), kKeep));
  }
  bool found() const { return found_; }

 private:
  static constexpr size_t kKeep = 7;  // "password" less one
  static bool holds(std::string_view s) {
    return s.find("password") != std::string_view::npos || s.find("\\u") != std::string_view::npos;
  }
  std::string tail_;
  bool found_ = false;
};

// Why a send did not reach the hub for a reason of this side's own.
struct SendFault {
  std::string seal, read;
};

// What a sent change's answer is checked against: the nonce of its
// envelope. `too_large`: the envelope would be over the hub's cap for its
// route, and was not sent.
struct SentChange {
  std::string nonce;
  bool too_large = false;
};

bool is_upload(const QueuedChange& row) { return row.method == "POST" && row.endpoint.ends_with("/attachments"); }

// The row sealed under the token with its binding (method, endpoint,
// change id, time sent): a small payload (given whole) in one envelope; a
// large one read from the database and sealed piece by piece as the client
// takes it, so neither it nor its envelope is ever held whole. `hint` sees
// each piece read on the way.
HttpResult send_change(HttpClient& client, const NetworkConfig& config, const std::string& machine_id,
                       QueuedChange& row, const std::optional<std::string>& payload, PasswordHint& hint,
                       SendFault& fault, SentChange& sent_change) {
  HttpHeaders headers = change_headers(machine_id, row);
  std::string url = hub_url(config, row.endpoint);
  RequestBinding binding = request_binding(row.method, row.endpoint, row.change_id);
  size_t cap = is_upload(row) ? kLinkUploadEnvelopeCap : kLinkEnvelopeCap;
  if (payload) {
    auto sealed = seal_request(config.auth_token, binding, *payload);
    if (!sealed) {
      fault.seal = sealed.error;
      return {};
    }
    std::string body = serialize_envelope(sealed->envelope);
    sent_change.nonce = sealed->nonce;
    if (body.size() > cap) {
      sent_change.too_large = true;
      return {};
    }
    return client.request(row.method, url, headers, body);
  }
  std::unique_ptr<EnvelopeSealer> sealer;
  std::string first;
  try {
    sealer = std::make_unique<EnvelopeSealer>(config.auth_token);
  } catch (const std::exception& e) {
    fault.seal = e.what();
    return {};
  }
  try {
    first = row.next(kReplayPiece);
  } catch (const std::exception& e) {
    fault.read = e.what();
    return {};
  }
  hint.feed(first);
  uint64_t taken = first.size();
  auto head = binding_head(binding, first);
  if (head) first = *head + first.substr(1);
  uint64_t plain_size = row.size() - taken + first.size();
  sent_change.nonce = sealer->nonce_hex();
  if (EnvelopeSealer::envelope_size(plain_size) > cap) {
    sent_change.too_large = true;
    return {};
  }
  std::string pending;
  try {
    pending = sealer->head() + sealer->update(first);
  } catch (const std::exception& e) {
    fault.seal = e.what();
    return {};
  }
  size_t sent = 0;
  bool finished = false;
  HttpBodySource source;
  source.size = EnvelopeSealer::envelope_size(plain_size);
  source.read = [&](char* buf, size_t n) -> long {
    while (sent == pending.size() && !finished) {
      pending.clear();
      sent = 0;
      if (taken < row.size()) {
        std::string piece;
        try {
          piece = row.next(kReplayPiece);
        } catch (const std::exception& e) {
          fault.read = e.what();
          return -1;
        }
        if (piece.empty()) {
          fault.read = "the payload ended early";
          return -1;
        }
        taken += piece.size();
        hint.feed(piece);
        try {
          pending = sealer->update(piece);
        } catch (const std::exception& e) {
          fault.seal = e.what();
          return -1;
        }
      } else {
        try {
          pending = sealer->finish();
        } catch (const std::exception& e) {
          fault.seal = e.what();
          return -1;
        }
        finished = true;
      }
    }
    size_t k = std::min(n, pending.size() - sent);
    std::memcpy(buf, pending.data() + sent, k);
    sent += k;
    return static_cast<long>(k);
  };
  return client.stream(row.method, url, headers, &source, nullptr);
}

// Why an answer that would settle the change cannot count, if it cannot:
// only the hub's answer to this very request does (a recorded answer, or
// one made up by whoever stands between, is not bound to it), and a
// success's body must open under the token.
std::optional<std::string> unbound_answer(const HttpReply& reply, const NetworkConfig& config,
                                          const std::string& request_nonce) {
  if (!answer_bound(reply, config.auth_token, request_nonce))
    return "The hub's answer is not bound to this change (is it the clinic's hub?)";
  if (reply.success() && !reply.body.empty() && !opens_under_token(reply.body, config.auth_token))
    return "The hub's answer does not open under the network token (is it the clinic's hub?)";
  return std::nullopt;
}

// The acting user of a payload as the page knows them: the user name when
// this copy has the account, else the id as queued; none when the payload
// names no user (an upload).
std::optional<std::string> acting_user(Db& db, const std::string& payload) {
  auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (!doc.is_object() || !doc.contains("user_id") || !doc["user_id"].is_string()) return std::nullopt;
  std::string id = doc["user_id"];
  std::string name = id;
  ignore_failure<DbError>("the id as queued still names the user", [&] {
    Stmt st(db, "SELECT username FROM users WHERE id = ?1");
    st.bind(1, id);
    if (st.step()) name = st.text(0);
  });
  return name;
}

// A change the hub will never take, marked synced so the queue moves on:
// said on the console and to the page, naming the change, its user and the
// hub's answer, so no refusal vanishes in silence.
void report_refusal(EventSink* events, const ConsoleLine& print, const QueuedChange& row, long status,
                    const std::optional<std::string>& user, const std::string& what) {
  if (status == 403)
    print("Permanent replay error (" + status_text(status) + "): " + row.method + " " + row.endpoint + " by " +
          user.value_or("an unknown user") + " was refused by the hub. Marking as synced to unblock queue.");
  else
    print("Permanent replay error (" + status_text(status) + "): " + row.endpoint +
          ". Marking as synced to unblock queue.");
  if (!events) return;
  std::string by = user ? " by " + *user : "";
  events->emit(kChangeRefused, "A change" + by + " was refused by the hub (" + status_text(status) + "): " + what);
}

}  // namespace

ChangeVerdict change_verdict(long status) {
  if (status >= 200 && status <= 299) return ChangeVerdict::Taken;
  if (status == 401) return ChangeVerdict::Unauthorized;
  if (status >= 400 && status <= 499 && is_change_refusal(static_cast<int>(status))) return ChangeVerdict::Refused;
  return ChangeVerdict::Retry;
}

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

std::optional<std::string> payload_kept_once_synced(const std::optional<std::string>& payload) {
  if (!payload) return std::nullopt;
  std::string scrubbed = without_passwords(*payload);
  if (scrubbed == *payload) return std::nullopt;
  return scrubbed;
}

void mark_synced(Db& db, int64_t row, const std::optional<std::string>& kept) {
  if (kept)
    db.run("UPDATE pending_changes SET synced = 1, payload = ?2 WHERE id = ?1 AND synced = 0", {row, *kept});
  else
    db.run("UPDATE pending_changes SET synced = 1 WHERE id = ?1 AND synced = 0", {row});
}

Result<int64_t> replay_pending_changes(EventSink* events, SharedDb& shared, HttpClient& client,
                                       const ConsoleLine& print) {
  using Replayed = Result<int64_t>;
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
      return Replayed::fail(std::string("Failed to prepare select: ") + e.what());
    }
    try {
      while (st->step()) ids.push_back(st->int64(0));
    } catch (const DbError& e) {
      return Replayed::fail(std::string("Failed to parse row: ") + e.what());
    }
    st.reset();
    try {
      config = load_network_config(db);
    } catch (const CmdError& e) {
      return Replayed::fail(e.what());
    }
    machine_id = get_machine_id(db);
  } catch (const CmdError& e) {
    return Replayed::fail(e.what());
  }
  if (ids.empty()) return Replayed::ok(0);

  int64_t count = 0;
  for (int64_t id : ids) {
    if (!config.hub_ip) return stopped("Hub IP not configured");
    // Each row is read when its turn comes, from a read snapshot kept while
    // it is sent (the writer never waits for it): a pass holds at most one
    // queued payload, and a large one only in pieces.
    std::optional<SharedDb::Reader> reader;
    std::optional<QueuedChange> row;
    std::optional<std::string> payload;
    try {
      reader.emplace(shared.read());
      row = QueuedChange::read(reader->db(), id);
      if (row && row->size() < kSealWhileSendingAbove) payload = row->whole();
    } catch (const std::runtime_error& e) {
      return Replayed::fail(std::string("Failed to parse row: ") + e.what());
    }
    if (!row) continue;  // settled meanwhile
    if (!accepted_method(row->method)) return stopped("Unsupported method: " + row->method);

    SendFault fault;
    PasswordHint hint;
    SentChange sent;
    HttpResult r = send_change(client, config, machine_id, *row, payload, hint, fault, sent);
    if (!fault.read.empty()) return Replayed::fail("Failed to parse row: " + fault.read);
    if (!fault.seal.empty()) return stopped("Failed to encrypt replay payload: " + fault.seal);
    // Over the hub's cap, the change would be refused before it is read:
    // it is settled here as that refusal would settle it.
    long status = sent.too_large ? 413 : 0;
    if (!sent.too_large) {
      if (!r) return stopped("Network connection error: " + r.error);
      status = r->status;
      switch (change_verdict(status)) {
        case ChangeVerdict::Unauthorized:
          return stopped("Hub refused the request: " + status_text(status));
        case ChangeVerdict::Retry:
          return stopped("Server returned temporary error: " + status_text(status));
        default:
          break;
      }
      if (auto why = unbound_answer(*r, config, sent.nonce)) return stopped(*why);
    }
    // The change can never be taken (403: its user may no longer make it).
    bool refused = change_verdict(status) == ChangeVerdict::Refused;

    // A synced row keeps no password in clear. A large payload is read
    // whole again only when it may hold one.
    try {
      if (!payload && hint.found()) payload = row->whole();
    } catch (const std::runtime_error& e) {
      return Replayed::fail(std::string("Failed to parse row: ") + e.what());
    }
    std::optional<std::string> kept = payload_kept_once_synced(payload);
    std::optional<std::string> user;
    std::string what;
    try {
      auto lock = shared.lock();
      if (refused && payload) user = acting_user(lock.db(), *payload);
      if (refused) what = describe_change(lock.db(), row->method, row->endpoint, payload.value_or(""));
      mark_synced(lock.db(), row->id, kept);
    } catch (const std::runtime_error& e) {  // the database's message, or writes held
      return Replayed::fail(std::string("Failed to update synced status: ") + e.what());
    }
    if (refused) report_refusal(events, print, *row, status, user, what);
    ++count;
  }
  if (events) events->emit(kSyncComplete, nullptr);
  return Replayed::ok(count);
}

}  // namespace kestrova
