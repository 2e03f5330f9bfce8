#include "hub/middleware.h"

#include <memory>

#include "core/clock.h"
#include "hub/answers.h"
#include "link/envelope.h"
#include "link/envelope_stream.h"

namespace kestrova {

namespace {

constexpr size_t kSealPiece = 256 * 1024;

void track_device(const HubServerState& state, const HttpRequest& request) {
  auto it = request.headers.find("x-machine-id");
  if (it == request.headers.end() || !is_valid_machine_id(it->second) || !state.device_tracker) return;
  auto now = unix_seconds();
  if (!now) return;
  state.device_tracker->touch(it->second, static_cast<uint64_t>(*now));
}

// Hands the connection a writer that seals the plaintext piece by piece.
void seal_while_sending(HttpResponse& answer, const std::string& token) {
  auto plain = std::make_shared<std::string>(std::move(answer.body));
  auto sealer = std::make_shared<EnvelopeSealer>(token);
  answer.body.clear();
  answer.stream = [plain, sealer](StreamWriter& out) {
    if (!out.write(sealer->head())) return;
    std::string_view rest = *plain;
    while (!rest.empty()) {
      size_t n = rest.size() < kSealPiece ? rest.size() : kSealPiece;
      if (!out.write(sealer->update(rest.substr(0, n)))) return;
      rest.remove_prefix(n);
    }
    out.write(sealer->finish());
  };
}

}  // namespace

bool is_valid_machine_id(const std::string& value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

HttpResponse envelope_middleware(const HubServerState& state, HttpRequest& request, size_t envelope_cap,
                                 const NextHandler& next) {
  if (request.body.size() > envelope_cap) return status_answer(413);
  if (request.body.empty()) return status_answer(401);
  std::string plain;
  switch (open_envelope_in_place(request.body, state.auth_token)) {
    case InPlaceOpen::Opened:
      plain = std::move(request.body);
      break;
    case InPlaceOpen::Refused:
      return status_answer(401);
    case InPlaceOpen::NotCanonical: {
      auto envelope = parse_encrypted_envelope(request.body);
      if (!envelope) return status_answer(400);
      auto opened = decrypt_payload(*envelope, state.auth_token);
      if (!opened) return status_answer(401);
      plain = std::move(*opened.value);
    }
  }

  // Recorded before the route runs, and never while the database is held.
  track_device(state, request);

  HttpRequest inner;
  inner.method = request.method;
  inner.target = request.target;
  inner.headers = request.headers;
  inner.remote_address = request.remote_address;
  inner.body = std::move(plain);

  HttpResponse answer = next(inner);
  if (answer.body.empty()) return answer;  // bare statuses travel as they are
  try {
    if (answer.body.size() >= kStreamSealAbove) {
      seal_while_sending(answer, state.auth_token);
      return answer;
    }
    auto sealed = encrypt_payload(answer.body, state.auth_token);
    if (!sealed) return status_answer(500);
    answer.body = serialize_envelope(*sealed);
  } catch (const std::exception&) {
    return status_answer(500);
  }
  return answer;
}

}  // namespace kestrova
