// Talking to the hub: the request address, the encrypted request (sealed
// body with its binding, X-Machine-ID, JSON content type) shared by the
// probe, the replay, the pull and the connection test, the check that an
// answer is bound to the request it answers, and the probe itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/hub_probe.h"
#include "core/network_config.h"
#include "core/shared_db.h"
#include "link/binding.h"
#include "link/envelope.h"

namespace kestrova {

// Each request of the probe's own client (sign-in checks).
inline constexpr std::chrono::seconds kProbeTimeout{3};

// "http://" + hub_ip (as stored) + ":" + hub_port + path; path begins with "/".
std::string hub_url(const NetworkConfig& config, std::string_view path);

// Adds X-Machine-ID. The client refuses to send a value holding control
// bytes, so a bad stored id fails the request instead of reaching the wire.
void add_machine_id_header(HttpHeaders& headers, const std::string& machine_id);

// Makes the envelope the body; Content-Type application/json unless the
// headers already name one.
void attach_envelope_body(HttpHeaders& headers, std::string& body, const EncryptedEnvelope& envelope);

// The hub's clock as this spoke knows it: the local clock put right by the
// time the hub named in the last answer it bound to one of our requests,
// so a desk whose clock is off still seals times the hub takes as fresh.
int64_t hub_clock_now();

// The binding our requests seal: method, path, change id, and the time
// sent by the hub's clock.
RequestBinding request_binding(std::string_view method, std::string_view path,
                               const std::optional<std::string>& change_id = std::nullopt);

// `plaintext` sealed under the stored token with its binding in front (a
// plaintext that is not a JSON object goes unbound), and the nonce the
// answer must be bound to. A sealing failure is the result's error text.
struct SealedRequest {
  EncryptedEnvelope envelope;
  std::string nonce;  // lower-case hex
};
Result<SealedRequest> seal_request(const std::string& token, const RequestBinding& binding,
                                   std::string_view plaintext);

// True when the answer's X-Link-Answer binds its status and the nonce of
// the envelope it carries (`answer_nonce`; by default read from its body,
// "" for an empty one) to the request sealed with `request_nonce`. A bound
// answer also sets hub_clock_now().
bool answer_bound(const HttpReply& reply, const std::string& token, const std::string& request_nonce,
                  std::optional<std::string> answer_nonce = std::nullopt);

// True when `body` is an envelope that opens under `token`, as every body
// of a hub that knows the token is.
bool opens_under_token(const std::string& body, const std::string& token);

// Sends a sealed request with the machine id; the answer's body is kept,
// or handed to `sink` piece by piece when one is given.
HttpResult send_sealed(HttpClient& client, const NetworkConfig& config, const std::string& machine_id,
                       std::string_view method, std::string_view path, const EncryptedEnvelope& envelope,
                       const HttpBodySink& sink = {});

// Our ping, GET /sync/ping sealed and bound: `answered` is true only when
// the hub's answer is 2xx, bound to this very request and opens under the
// token; a recorded answer, a bare 2xx or a peer without the token leaves
// it false. A bound 401 naming a time far from the one sealed puts the
// spoke's idea of the hub's clock right and pings once more. The result is
// the transport's (its error text when nothing was answered); `bound`, when
// given, says whether the answer was bound to the ping.
HttpResult ping_hub(HttpClient& client, const NetworkConfig& config, const std::string& machine_id,
                    bool& answered, bool* bound = nullptr);

// What the page and a refused sign-in say of a peer at the hub's address
// that answers but not as the clinic's hub: "The hub at <ip>:<port>
// answers but cannot prove it holds this clinic's token: is it the
// clinic's hub, of this release?"
std::string unproven_hub_text(const NetworkConfig& config);

// The release the hub's /update/info names when it is not ours; none when
// it names ours, or cannot be asked or read (the ping decides then). The
// probe and the forced sync check a hub with this, so neither sends a
// change to, nor takes data from, a hub of another release.
std::optional<std::string> other_hub_version(HttpClient& client, const NetworkConfig& config);

// Online when the hub answers our ping as ping_hub says, VersionMismatch
// when its /update/info names another version, kHubNotProven (with
// unproven_hub_text) when the ping is answered below 500 but not bound or
// not under the token, Offline otherwise. Takes no lock; without a client
// it uses its own with kProbeTimeout per request.
HubProbeResult probe_hub(const NetworkConfig& config, const std::string& machine_id,
                         HttpClient* client = nullptr);

// The probe the application hands to commands: reads the machine id under
// the database lock, releases it, then probes.
HubProber make_hub_prober(SharedDbPtr db);

}  // namespace kestrova
