#include "spoke/probe.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/http_download.h"
#include "core/version.h"
#include "link/json_reader.h"
#include "spoke/machine_id.h"

namespace kestrova {

std::string hub_url(const NetworkConfig& config, std::string_view path) {
  return "http://" + config.hub_ip.value_or("") + ":" + std::to_string(config.hub_port) + std::string(path);
}

void add_machine_id_header(HttpHeaders& headers, const std::string& machine_id) {
  headers.emplace_back("X-Machine-ID", machine_id);
}

void attach_envelope_body(HttpHeaders& headers, std::string& body, const EncryptedEnvelope& envelope) {
  body = serialize_envelope(envelope);
  for (const auto& [name, value] : headers)
    if (name.size() == 12 && strncasecmp(name.c_str(), "content-type", 12) == 0) return;
  headers.emplace_back("Content-Type", "application/json");
}

namespace {

// The hub's clock less ours, as the last bound answer told it.
std::atomic<int64_t> hub_clock_offset{0};

constexpr const char* kPing = R"({"ping":true})";

// The ping's answer is a few hundred bytes and the version query's a small
// object: whatever answers on the hub's address cannot stream more into the
// probe.
constexpr size_t kPingAnswerCap = 64 * 1024;
constexpr size_t kVersionAnswerCap = 4096;

}  // namespace

int64_t hub_clock_now() { return unix_seconds().value_or(0) + hub_clock_offset.load(); }

RequestBinding request_binding(std::string_view method, std::string_view path,
                               const std::optional<std::string>& change_id) {
  return {std::string(method), std::string(path), change_id, hub_clock_now()};
}

Result<SealedRequest> seal_request(const std::string& token, const RequestBinding& binding,
                                   std::string_view plaintext) {
  auto head = binding_head(binding, plaintext);
  auto sealed = head ? encrypt_payload(*head + std::string(plaintext.substr(1)), token) : encrypt_payload(plaintext, token);
  if (!sealed) return Result<SealedRequest>::fail(sealed.error);
  std::string nonce = sealed->nonce;
  return Result<SealedRequest>::ok({std::move(*sealed.value), std::move(nonce)});
}

bool answer_bound(const HttpReply& reply, const std::string& token, const std::string& request_nonce,
                  std::optional<std::string> answer_nonce) {
  auto header = reply.header(kAnswerHeaderLower);
  if (!header) return false;
  if (!answer_nonce) answer_nonce = envelope_nonce(reply.body);
  if (!answer_nonce) return false;
  auto hub_time = check_answer_binding(token, request_nonce, static_cast<int>(reply.status), *header, *answer_nonce);
  if (!hub_time) return false;
  if (auto ours = unix_seconds()) hub_clock_offset = *hub_time - *ours;
  return true;
}

bool opens_under_token(const std::string& body, const std::string& token) {
  auto envelope = parse_encrypted_envelope(body);
  return envelope && decrypt_payload(*envelope, token);
}

HttpResult send_sealed(HttpClient& client, const NetworkConfig& config, const std::string& machine_id,
                       std::string_view method, std::string_view path, const EncryptedEnvelope& envelope,
                       const HttpBodySink& sink) {
  HttpHeaders headers;
  std::string body;
  add_machine_id_header(headers, machine_id);
  attach_envelope_body(headers, body, envelope);
  return client.stream(method, hub_url(config, path), headers, nullptr, sink, body);
}

HttpResult ping_hub(HttpClient& client, const NetworkConfig& config, const std::string& machine_id,
                    bool& answered, bool* bound_out) {
  answered = false;
  for (int attempt = 0;; ++attempt) {
    RequestBinding binding = request_binding("GET", "/sync/ping");
    auto sealed = seal_request(config.auth_token, binding, kPing);
    if (!sealed) {
      HttpResult failed;
      failed.error = sealed.error;
      return failed;
    }
    std::string body;
    HttpResult r = send_sealed(client, config, machine_id, "GET", "/sync/ping", sealed->envelope,
                               [&](long, std::string_view piece) {
                                 if (piece.size() > kPingAnswerCap - body.size()) return false;
                                 body.append(piece);
                                 return true;
                               });
    if (!r) return r;
    r->body = std::move(body);
    bool bound = answer_bound(*r, config.auth_token, sealed->nonce);
    if (bound_out) *bound_out = bound;
    if (bound && r->success()) {
      answered = opens_under_token(r->body, config.auth_token);
      return r;
    }
    // The hub refused a time it found stale; the clock it named is now ours.
    bool clocks_apart = bound && r->status == 401 && std::llabs(hub_clock_now() - binding.sent_at) > kReadFreshSeconds;
    if (attempt > 0 || !clocks_apart) return r;
  }
}

std::optional<std::string> other_hub_version(HttpClient& client, const NetworkConfig& config) {
  bool too_large = false;
  HttpResult r = download_small(client, hub_url(config, "/update/info"), kVersionAnswerCap, too_large);
  if (!r || !r->success()) return std::nullopt;
  auto info = parse_json(r->body, nullptr, false);
  if (!info.is_object()) return std::nullopt;
  auto it = info.find("version");
  if (it == info.end() || !it->is_string() || *it == kVersion) return std::nullopt;
  return it->get<std::string>();
}

HubProbeResult probe_hub(const NetworkConfig& config, const std::string& machine_id, HttpClient* client) {
  if (!config.hub_ip || config.hub_ip->empty()) return HubProbeResult::fail("no hub address is configured");
  std::unique_ptr<HttpClient> own;
  if (!client) {
    own = std::make_unique<HttpClient>(HttpLimits::whole_request(kProbeTimeout));
    client = own.get();
  }

  // An unanswered or unreadable version query leaves the decision to the ping.
  if (auto version = other_hub_version(*client, config)) return HubProbeResult::fail(ErrorKind::Conflict, *version);

  // A peer that answers 2xx without the token (the hub's address taken by
  // another host), or a recording of an earlier answer, is not the
  // clinic's hub and gets no change.
  bool answered = false, bound = false;
  HttpResult ping = ping_hub(*client, config, machine_id, answered, &bound);
  if (answered) return HubProbeResult::ok();
  // Something answers there, but not as the clinic's hub does: another
  // program, a hub under another token, a peer that does not bind. Not
  // offline: the clinic must hear what it is.
  if (ping && ping->status < 500 && !(bound && !ping->success()))
    return HubProbeResult::fail(kHubNotProven, unproven_hub_text(config));
  return HubProbeResult::fail("the hub did not answer the ping");
}

std::string unproven_hub_text(const NetworkConfig& config) {
  return "The hub at " + config.hub_ip.value_or("") + ":" + std::to_string(config.hub_port) +
         " answers but cannot prove it holds this clinic's token: is it the clinic's hub, of this release?";
}

HubProber make_hub_prober(SharedDbPtr db) {
  return [db](const NetworkConfig& config) {
    std::string machine_id;
    {
      auto lock = db->lock();
      machine_id = get_machine_id(lock.db());
    }
    return probe_hub(config, machine_id, nullptr);
  };
}

}  // namespace kestrova
