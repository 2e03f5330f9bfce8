#include "spoke/probe.h"

#include <strings.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "core/version.h"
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

HttpResult send_encrypted(HttpClient& client, const NetworkConfig& config, const std::string& machine_id,
                          std::string_view method, std::string_view path, std::string_view plaintext) {
  auto sealed = encrypt_payload(plaintext, config.auth_token);
  if (!sealed) return {std::nullopt, sealed.error};
  return send_sealed(client, config, machine_id, method, path, *sealed);
}

HttpResult send_sealed(HttpClient& client, const NetworkConfig& config, const std::string& machine_id,
                       std::string_view method, std::string_view path, const EncryptedEnvelope& envelope) {
  HttpHeaders headers;
  std::string body;
  add_machine_id_header(headers, machine_id);
  attach_envelope_body(headers, body, envelope);
  return client.request(method, hub_url(config, path), headers, body);
}

HttpResult receive_sealed(HttpClient& client, const NetworkConfig& config, const std::string& machine_id,
                          std::string_view method, std::string_view path, const EncryptedEnvelope& envelope,
                          const HttpBodySink& sink) {
  HttpHeaders headers;
  std::string body;
  add_machine_id_header(headers, machine_id);
  attach_envelope_body(headers, body, envelope);
  return client.stream(method, hub_url(config, path), headers, nullptr, sink, body);
}

namespace {

// The hub's version when /update/info names one as a string.
std::optional<std::string> reported_version(HttpClient& client, const NetworkConfig& config) {
  HttpResult r = client.request("GET", hub_url(config, "/update/info"));
  if (!r || !r->success()) return std::nullopt;
  auto info = nlohmann::json::parse(r->body, nullptr, false);
  if (!info.is_object()) return std::nullopt;
  auto it = info.find("version");
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

HubProbeResult probe_hub(const NetworkConfig& config, const std::string& machine_id, HttpClient* client) {
  if (!config.hub_ip || config.hub_ip->empty()) return HubProbeResult::fail("no hub address is configured");
  std::unique_ptr<HttpClient> own;
  if (!client) {
    own = std::make_unique<HttpClient>(HttpLimits::whole_request(kProbeTimeout));
    client = own.get();
  }

  // An unanswered or unreadable version query leaves the decision to the ping.
  if (auto version = reported_version(*client, config); version && *version != kVersion)
    return HubProbeResult::fail(ErrorKind::Conflict, *version);

  // The ping's answer is the queue list, sealed under the token: a peer
  // that answers 2xx without it (the hub's address taken by another host)
  // is not the clinic's hub and gets no change.
  HttpResult ping = send_encrypted(*client, config, machine_id, "GET", "/queue", R"({"ping":true})");
  if (!ping || !ping->success()) return HubProbeResult::fail("the hub did not answer the ping");
  auto envelope = parse_encrypted_envelope(ping->body);
  if (!envelope || !decrypt_payload(*envelope, config.auth_token))
    return HubProbeResult::fail("the ping's answer is not sealed under our token");
  return HubProbeResult::ok();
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
