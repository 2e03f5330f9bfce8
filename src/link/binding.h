// Requests and answers of the link bound to each other, on top of the
// unchanged envelope. A spoke seals, as the first member of its request's
// JSON object, one member naming the request's method, path, change id and
// time sent, so a proxy cannot send the envelope elsewhere or much later;
// the hub answers with a header that binds the answer (its status and the
// nonce of the envelope it carries) to the request's nonce under a key
// derived from the token, so a recorded answer never counts for another
// request. Peers that know neither ignore both. The README's link section
// states the exact bytes, for peers and stand-ins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// {"_link":{"method":"PATCH","path":"/inventory/V1","change_id":"...","sent_at":1700000000},...}
inline constexpr std::string_view kBindingMember = "_link";
// X-Link-Answer: <hub's Unix seconds> <64 lower-case hex digits>
inline constexpr const char* kAnswerHeader = "X-Link-Answer";
inline constexpr const char* kAnswerHeaderLower = "x-link-answer";

// How far a sealed time may lie from the hub's clock: a read (GET) is
// fresh for a few minutes either way; a write until the hub forgets its
// nonce (behind) or a day ahead.
inline constexpr int64_t kReadFreshSeconds = 5 * 60;
inline constexpr int64_t kWriteAheadSeconds = 24 * 60 * 60;

// The largest envelope the hub takes on a route: the attachment upload's
// (a 25 MiB file as hex of Base64), and every other route's (a 2 MiB JSON
// body as hex). A larger one is refused before its body is read, and so
// before its answer can be bound: a spoke does not send it.
inline constexpr size_t kLinkEnvelopeCap = 2 * 2 * 1024 * 1024 + 64 * 1024;
inline constexpr size_t kLinkUploadEnvelopeCap = 72 * 1024 * 1024;

struct RequestBinding {
  std::string method;  // as on the request line
  std::string path;    // the request target, byte for byte
  std::optional<std::string> change_id;
  int64_t sent_at = 0;
};

// The text a bound payload starts with: `{"_link":{...}` and a comma
// unless the payload is an empty object; the payload follows from its
// second byte on. None when the payload does not start with '{' (it is
// then sent unbound, as it is). `payload_start` is the payload or its
// first piece.
std::optional<std::string> binding_head(const RequestBinding& binding, std::string_view payload_start);

// The hub's reading of an opened request body.
enum class BindingRead {
  Absent,  // no member first: a peer that does not bind its requests
  Bad,     // the member is there but does not read
  Found,   // read into `out`, and cut out of `body`
};
BindingRead read_binding(std::string& body, RequestBinding& out);

// The statuses the hub's routes give a change for the change itself: a
// body that does not read or is too large (400, 413, 422), a user whose
// role does not admit it (403), a record it names that is not there (404),
// a conflict with what the hub holds (409). A peer settles a change by
// these (and by a success) only: any other status (415, 405, 408, 429, a
// 5xx, ...) says nothing about the change, which stays to be sent again.
bool is_change_refusal(int status);

// 8-4-4-4-12 hexadecimal digits (either case).
bool is_uuid_shaped(std::string_view id);
std::string lower_ascii(std::string s);

// The header's value for an answer with `status` to the request sealed
// under `request_nonce` (24 hex digits, any case), carrying the envelope
// sealed under `answer_nonce` ("" for an empty body), at the hub's `now`.
std::string answer_binding(std::string_view token, std::string_view request_nonce, int status, int64_t now,
                           std::string_view answer_nonce);

// The hub's time the header names when it binds this answer to the
// request; none when it is missing or does not verify.
std::optional<int64_t> check_answer_binding(std::string_view token, std::string_view request_nonce, int status,
                                            std::string_view header, std::string_view answer_nonce);

// The nonce of an envelope body in lower case; "" for an empty body, none
// for a body that is not an envelope.
std::optional<std::string> envelope_nonce(std::string_view body);

}  // namespace kestrova
