// The envelope middleware: stands in front of every route of the table (and
// of its 404 and 405 answers). It admits a request only when its body is an
// envelope that opens under the network access token, records the caller's
// X-Machine-ID, hands the opened text on as the body, and seals every
// non-empty answer with a fresh nonce.
#pragma once

#include <functional>

#include "core/http_server.h"
#include "hub/hub_state.h"
#include "hub/link_marks.h"

namespace kestrova {

// The route gets the opened request and what the envelope admitted it as.
using NextHandler = std::function<HttpResponse(const HttpRequest&, Admission&)>;

// Its own refusals are bare statuses: 413 for a body over `envelope_cap`,
// 401 for no body, 400 for a body that is no envelope, 401 for one that
// does not open. A body bound by its sender (link/binding.h) is refused
// with 401 when its method or path differ from the request line or its
// sealed time is stale on the link's clock (link_memory.h), and a bound
// read whose nonce was used before; a change id that is not UUID-shaped
// with 400. The member is cut out before the route reads the body, and a
// bound request reaches its route with no clear header but the JSON
// content type. A writing request's (POST, PATCH, PUT, DELETE) nonce is
// claimed before its route runs: a copy arriving meanwhile waits for the
// original's outcome (503 when it does not come in time); the nonce and
// the change id (the sealed one, else X-Change-ID) go to the route in the
// Admission, where HubWrite finds a copy spent. What the route did not record is recorded
// afterwards, before the claim is let go: the nonce of a refusal, a
// failure or a read by POST, so every admitted envelope is spent, and a
// refusal of the change itself under its change id. The request's body is
// taken: an envelope in any form is opened where it lies, so a large
// upload is never held twice, nor a body that does not open copied. Every answer to an envelope that opened
// carries X-Link-Answer, binding its status and its envelope's nonce to
// the request's nonce at the link's time (500 when it cannot be sealed).
HttpResponse envelope_middleware(const HubServerState& state, HttpRequest& request, size_t envelope_cap,
                                 const NextHandler& next);

// Printable ASCII and tab only; the empty value counts.
bool is_valid_machine_id(const std::string& value);

// Answers at least this long are sealed while they are sent, never held
// twice in memory.
inline constexpr size_t kStreamSealAbove = 1024 * 1024;

}  // namespace kestrova
