#include "hub/middleware.h"

#include <cstdio>
#include <memory>

#include "core/clock.h"
#include "core/errors.h"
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

// Seals what the inner writer is given, piece by piece.
class SealingWriter : public StreamWriter {
 public:
  SealingWriter(StreamWriter& out, EnvelopeSealer& sealer) : out_(out), sealer_(sealer) {}
  bool write(std::string_view plain) override { return ok = ok && out_.write(sealer_.update(plain)); }
  bool open() const override { return ok && out_.open(); }
  bool ok = true;

 private:
  StreamWriter& out_;
  EnvelopeSealer& sealer_;
};

// A streamed answer (the snapshot) sealed as it is written. The tag goes
// out only when the inner stream ended without a failure and every piece
// was sent: an answer broken off never opens.
void seal_stream(HttpResponse& answer, const std::string& token) {
  auto inner = std::move(answer.stream);
  answer.stream = [inner = std::move(inner), token](StreamWriter& out) {
    EnvelopeSealer sealer(token);
    if (!out.write(sealer.head())) return;
    SealingWriter sealed(out, sealer);
    inner(sealed);
    if (sealed.ok) out.write(sealer.finish());
  };
}

// Hands the connection a long plain answer to seal piece by piece.
void seal_while_sending(HttpResponse& answer, const std::string& token) {
  auto plain = std::make_shared<std::string>(std::move(answer.body));
  answer.body.clear();
  answer.stream = [plain](StreamWriter& out) {
    std::string_view rest = *plain;
    while (!rest.empty()) {
      size_t n = rest.size() < kSealPiece ? rest.size() : kSealPiece;
      if (!out.write(rest.substr(0, n))) return;
      rest.remove_prefix(n);
    }
  };
  seal_stream(answer, token);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The nonce of a body in the spokes' compact form, read before it is opened
// in place; "" for any other form.
std::string compact_nonce(const std::string& body) {
  static const std::string_view head = "{\"nonce\":\"";
  if (body.size() < head.size() + 24 || body.compare(0, head.size(), head) != 0) return {};
  return lower(body.substr(head.size(), 24));
}

// A write the route did not record (a refusal, a failure, a read by POST)
// still spends its envelope.
void spend_nonce(const HubServerState& state, Admission& admission) {
  if (admission.nonce.empty() || admission.nonce_recorded) return;
  try {
    auto lock = state.db->lock();
    Txn txn(lock.db());
    record_nonce(lock.db(), admission, unix_seconds().value_or(0));
    txn.commit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Hub could not record an envelope's nonce: %s\n", e.what());
  }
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
  Admission admission;
  std::string nonce = compact_nonce(request.body);
  switch (open_envelope_in_place(request.body, state.auth_token)) {
    case InPlaceOpen::Opened:
      plain = std::move(request.body);
      admission.nonce = std::move(nonce);
      break;
    case InPlaceOpen::Refused:
      return status_answer(401);
    case InPlaceOpen::NotCanonical: {
      auto envelope = parse_encrypted_envelope(request.body);
      if (!envelope) return status_answer(400);
      auto opened = decrypt_payload(*envelope, state.auth_token);
      if (!opened) return status_answer(401);
      plain = std::move(*opened.value);
      admission.nonce = lower(envelope->nonce);
    }
  }

  request.mark_admitted();  // the client holds the token: its connection keeps its slot at the cap

  // A write route records the nonce in its own transaction and refuses one
  // seen before (a captured envelope sent again); see HubWrite.
  if (!is_writing_method(request.method)) admission.nonce.clear();
  if (!admission.nonce.empty()) admission.change_id = request.header("x-change-id");

  // Recorded before the route runs, and never while the database is held.
  track_device(state, request);

  HttpRequest inner;
  inner.method = request.method;
  inner.target = request.target;
  inner.headers = request.headers;
  inner.remote_address = request.remote_address;
  inner.body = std::move(plain);

  HttpResponse answer = next(inner, admission);
  spend_nonce(state, admission);
  if (answer.stream) {
    seal_stream(answer, state.auth_token);
    return answer;
  }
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
