// Talking to the hub: the request address, the encrypted request (sealed
// body, X-Machine-ID, JSON content type) shared by the probe, the replay,
// the pull and the connection test, and the probe itself.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/hub_probe.h"
#include "core/network_config.h"
#include "core/shared_db.h"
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

// Seals `plaintext` under the stored token and sends it to the hub with the
// machine id. A sealing failure comes back as the result's error text.
HttpResult send_encrypted(HttpClient& client, const NetworkConfig& config, const std::string& machine_id,
                          std::string_view method, std::string_view path, std::string_view plaintext);
// The same with an envelope already sealed.
HttpResult send_sealed(HttpClient& client, const NetworkConfig& config, const std::string& machine_id,
                       std::string_view method, std::string_view path, const EncryptedEnvelope& envelope);

// The same with the answer's body handed to `sink` piece by piece as it
// arrives (HttpReply::body then stays empty).
HttpResult receive_sealed(HttpClient& client, const NetworkConfig& config, const std::string& machine_id,
                          std::string_view method, std::string_view path, const EncryptedEnvelope& envelope,
                          const HttpBodySink& sink);

// Online when the hub answers an encrypted ping with 2xx and a body that
// opens under the token (a bare 2xx is Offline), VersionMismatch
// when its /update/info names another version, Offline otherwise. Takes no
// lock; without a client it uses its own with kProbeTimeout per request.
HubProbeResult probe_hub(const NetworkConfig& config, const std::string& machine_id,
                         HttpClient* client = nullptr);

// The probe the application hands to commands: reads the machine id under
// the database lock, releases it, then probes.
HubProber make_hub_prober(SharedDbPtr db);

}  // namespace kestrova
