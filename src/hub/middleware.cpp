#include "hub/middleware.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/clock.h"
#include "core/errors.h"
#include "hub/answers.h"
#include "link/binding.h"
#include "link/envelope.h"
#include "link/envelope_stream.h"

namespace kestrova {

namespace {

constexpr size_t kSealPiece = 256 * 1024;
// How long a copy of a writing envelope waits for the original's outcome
// (our spoke's client sends a request again at once when a kept-alive
// connection turns out dead); past it, 503 and the copy may come again.
constexpr std::chrono::milliseconds kCopyWait{10'000};

void track_device(const HubServerState& state, const HttpRequest& request) {
  auto it = request.headers.find("x-machine-id");
  if (it == request.headers.end() || !is_valid_machine_id(it->second) || !state.device_tracker) return;
  auto now = unix_seconds();
  if (!now) return;
  state.device_tracker->touch(it->second, static_cast<uint64_t>(*now));
}

// Seals what the inner writer is given, piece by piece, each into the
// sealer's one buffer, from which the connection sends it.
class SealingWriter : public StreamWriter {
 public:
  SealingWriter(StreamWriter& out, EnvelopeSealer& sealer) : out_(out), sealer_(sealer) {}
  bool write(std::string_view plain) override { return ok = ok && out_.write(sealer_.seal_piece(plain)); }
  bool open() const override { return ok && out_.open(); }
  bool ok = true;

 private:
  StreamWriter& out_;
  EnvelopeSealer& sealer_;
};

// A streamed answer (the snapshot) sealed as it is written, under a
// sealer made before the head goes out (its nonce is bound in the head).
// The tag goes out only when the inner stream ended without a failure and
// every piece was sent: an answer broken off never opens.
void seal_stream(HttpResponse& answer, std::shared_ptr<EnvelopeSealer> sealer) {
  auto inner = std::move(answer.stream);
  answer.stream = [inner = std::move(inner), sealer](StreamWriter& out) {
    if (!out.write(sealer->head())) return;
    SealingWriter sealed(out, *sealer);
    inner(sealed);
    if (sealed.ok) out.write(sealer->finish());
  };
}

// Hands the connection a long plain answer to seal piece by piece.
void seal_while_sending(HttpResponse& answer, std::shared_ptr<EnvelopeSealer> sealer) {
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
  seal_stream(answer, std::move(sealer));
}

// Seals a non-empty answer; answers the nonce of its envelope ("" for an
// empty body, which travels as it is). Throws when it cannot be sealed.
std::string seal_answer(HttpResponse& answer, const std::string& token) {
  if (answer.stream || answer.body.size() >= kStreamSealAbove) {
    auto sealer = std::make_shared<EnvelopeSealer>(token);
    std::string nonce = sealer->nonce_hex();
    if (answer.stream)
      seal_stream(answer, std::move(sealer));
    else
      seal_while_sending(answer, std::move(sealer));
    return nonce;
  }
  if (answer.body.empty()) return {};
  auto sealed = encrypt_payload(answer.body, token);
  if (!sealed) throw std::runtime_error(sealed.error);
  answer.body = serialize_envelope(*sealed);
  return sealed->nonce;
}

// The header that binds an answer to the request it answers, at the
// link's time `now`.
void bind_answer(HttpResponse& answer, const std::string& token, const std::string& request_nonce,
                 const std::string& answer_nonce, int64_t now) {
  answer.headers.emplace_back(kAnswerHeader, answer_binding(token, request_nonce, answer.status, now, answer_nonce));
}

// What the route left unrecorded goes on record after it: the nonce of an
// envelope it did not record (a refusal, a failure, a read by POST), so
// every admitted envelope is spent; and a refusal of the change itself
// under its change id, so the same change sent again (its answer lost) is
// given that refusal again, not applied. A copy records nothing.
void settle(const HubServerState& state, const HttpRequest& request, Admission& a, const HttpResponse& answer) {
  if (a.nonce.empty() || a.spent) return;
  bool refusal = !a.change_recorded && !a.change_id.empty() && is_change_refusal(answer.status);
  if (a.nonce_recorded && !refusal) return;
  try {
    auto lock = state.db->lock();
    Txn txn(lock.db());
    int64_t now = state.link->now();
    record_nonce(lock.db(), a, now);
    if (refusal)
      record_answer(lock.db(), a.change_id, request.method, request.target, a.user, answer.status, answer.body, now);
    txn.commit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Hub could not record an envelope's nonce: %s\n", e.what());
  }
}

// A request bound by its sender must have been sent here, by this method,
// lately: a read within a few minutes of the link's clock, a write no
// earlier than the nonce memory reaches and no more than a day ahead. The
// sealed change id is the one used. Without a binding the request is a
// peer's that does not bind, served as before, X-Change-ID naming its
// change. A change id must be UUID-shaped. Answers the refusal, if any;
// `bound` tells whether the request was bound.
std::optional<int> admit_binding(const HttpRequest& request, std::string& plain, Admission& admission, int64_t now,
                                 bool& bound) {
  RequestBinding binding;
  std::string change_id;
  switch (read_binding(plain, binding)) {
    case BindingRead::Bad:
      return 401;
    case BindingRead::Absent:
      change_id = request.header("x-change-id");
      break;
    case BindingRead::Found: {
      bound = true;
      if (binding.method != request.method || binding.path != request.target) return 401;
      bool fresh = is_writing_method(request.method)
                       ? binding.sent_at >= now - kLinkMarkSeconds && binding.sent_at <= now + kWriteAheadSeconds
                       : binding.sent_at >= now - kReadFreshSeconds && binding.sent_at <= now + kReadFreshSeconds;
      if (!fresh) return 401;
      change_id = binding.change_id.value_or("");
      admission.sent_at = binding.sent_at;
    }
  }
  if (!change_id.empty() && !is_uuid_shaped(change_id)) return 400;
  if (!admission.nonce.empty()) admission.change_id = lower_ascii(change_id);
  return std::nullopt;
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
  // Opened where it lies, whatever its form: a body that never opens
  // costs no memory beyond its own buffer.
  std::string plain, request_nonce;
  switch (open_envelope_in_place(request.body, state.auth_token, nullptr, &request_nonce)) {
    case InPlaceOpen::Opened:
      plain = std::move(request.body);
      break;
    case InPlaceOpen::Refused:
      return status_answer(401);
    case InPlaceOpen::Unreadable:
      return status_answer(400);
  }

  // From here on every answer is bound to this request's nonce.
  auto answered = [&](HttpResponse answer) {
    std::string answer_nonce;
    try {
      answer_nonce = seal_answer(answer, state.auth_token);
    } catch (const std::exception&) {
      answer = status_answer(500);
    }
    bind_answer(answer, state.auth_token, request_nonce, answer_nonce, state.link->now());
    return answer;
  };

  // A write route records the nonce in its own transaction and answers a
  // copy of an envelope seen before with its change's recorded answer, or
  // 401; see HubWrite.
  Admission admission;
  bool writing = is_writing_method(request.method), bound = false;
  if (writing) admission.nonce = request_nonce;
  if (auto refused = admit_binding(request, plain, admission, state.link->now(), bound))
    return answered(status_answer(*refused));
  // A bound read is good once: a copy cannot take another snapshot turn.
  if (bound && !writing && !state.link->first_read(request_nonce, admission.sent_at))
    return answered(status_answer(401));
  // A writing envelope is claimed before its route runs: a copy arriving
  // meanwhile waits for the original's outcome, then finds its nonce spent
  // where the route records it (HubWrite).
  std::optional<LinkMemory::Claim> claim;
  if (!admission.nonce.empty()) {
    claim = state.link->claim(admission.nonce, kCopyWait);
    if (!claim) return answered(status_answer(503));
  }
  // The client holds the token and sent a fresh request: its connection
  // keeps its slot at the cap.
  request.mark_admitted();
  // Recorded before the route runs, and never while the database is held.
  track_device(state, request);

  HttpRequest inner;
  inner.method = request.method;
  inner.target = request.target;
  // Once the envelope is bound, no clear header decides what is done with
  // it: the route sees none but the JSON content type of the sealed body.
  if (bound)
    inner.headers = {{"content-type", kJsonType}};
  else
    inner.headers = request.headers;
  inner.remote_address = request.remote_address;
  inner.body = std::move(plain);

  HttpResponse answer = next(inner, admission);
  settle(state, inner, admission, answer);
  claim.reset();
  return answered(std::move(answer));
}

}  // namespace kestrova
