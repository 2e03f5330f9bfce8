/*
 * Writes and checks the texts that tie a request to its answer. binding_head builds the start of
 * the JSON that is sealed, and read_binding takes that member out again once the request is
 * opened. For the answer, answer_binding and check_answer_binding each rebuild one message from
 * the nonces, status and time and compute its MAC from the token, so both must be given the same
 * values. Nonces are lowered before they enter the message, so their letter case does not matter.
 */
#include "link/binding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "link/envelope.h"
#include "link/json_reader.h"

namespace kestrova {

namespace {

// The member is a few hundred bytes; one that runs on is not ours.
constexpr size_t kLongestBinding = 16 * 1024;
constexpr std::string_view kAnswerKeyLabel = "kestrova link answer";

// read_binding compares these bytes as they stand, so a member written with white space before it
// or in second place counts as Absent.
std::string member_prefix() { return "{\"" + std::string(kBindingMember) + "\":"; }

// Where the JSON object starting at body[from] ends (one past its '}'),
// strings and their escapes skipped; none when it does not end within
// kLongestBinding bytes.
std::optional<size_t> object_end(std::string_view body, size_t from) {
  if (from >= body.size() || body[from] != '{') return std::nullopt;
  // Braces and brackets share one count without being matched to each other; parse_json judges the
  // text afterwards.
  int depth = 0;
  bool in_string = false;
  size_t last = std::min(body.size(), from + kLongestBinding);
  for (size_t i = from; i < last; ++i) {
    char c = body[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
  }
  return std::nullopt;
}

// HMAC-SHA256 under the key derived from the token: HMAC-SHA256 keyed
// with SHA-256(token) over the label.
std::string answer_mac(std::string_view token, std::string_view message) {
  unsigned char token_key[32], key[32], mac[32];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), token_key, nullptr, EVP_sha256(), nullptr);
  HMAC(EVP_sha256(), token_key, sizeof token_key, reinterpret_cast<const unsigned char*>(kAnswerKeyLabel.data()),
       kAnswerKeyLabel.size(), key, &n);
  HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
       &n);
  // The keys must not stay on the stack, and a plain memset just before the return could be
  // optimized away.
  OPENSSL_cleanse(token_key, sizeof token_key);
  OPENSSL_cleanse(key, sizeof key);
  return hex_encode(std::string_view(reinterpret_cast<char*>(mac), sizeof mac));
}

// Four lines, such as the request nonce, 200, 1700000000 and the answer nonce; for an empty body
// the last is empty, but the line feed before it stays.
std::string answer_message(std::string_view request_nonce, int status, int64_t now, std::string_view answer_nonce) {
  return lower_ascii(std::string(request_nonce)) + "\n" + std::to_string(status) + "\n" + std::to_string(now) + "\n" +
         lower_ascii(std::string(answer_nonce));
}

}  // namespace

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<std::string> binding_head(const RequestBinding& b, std::string_view payload_start) {
  if (payload_start.empty() || payload_start[0] != '{') return std::nullopt;
  nlohmann::ordered_json member = {{"method", b.method}, {"path", b.path}};
  if (b.change_id) member["change_id"] = *b.change_id;
  member["sent_at"] = b.sent_at;
  // With `replace`, a path that is not UTF-8 gets U+FFFD where dump would otherwise throw.
  std::string head = member_prefix() + member.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The piece must reach past any white space after the brace: one that ends sooner counts as a
  // non-empty object and gets the comma.
  size_t next = payload_start.find_first_not_of(" \t\r\n", 1);
  bool empty_object = next != std::string_view::npos && payload_start[next] == '}';
  if (!empty_object) head += ',';
  return head;
}

// `out` is to be used only on Found: a change_id of the wrong type gives Bad after the other
// fields were set. The body changes only on Found. With a comma at index 100, bytes 1 to 100 go
// and the next member follows the opening brace; with the closing brace there, bytes 1 to 99 go
// and {} remains.
BindingRead read_binding(std::string& body, RequestBinding& out) {
  const std::string prefix = member_prefix();
  if (body.compare(0, prefix.size(), prefix) != 0) return BindingRead::Absent;
  auto end = object_end(body, prefix.size());
  if (!end || *end >= body.size() || (body[*end] != ',' && body[*end] != '}')) return BindingRead::Bad;
  auto member = parse_json(std::string_view(body).substr(prefix.size(), *end - prefix.size()), nullptr, false);
  if (!member.is_object()) return BindingRead::Bad;
  auto method = member.find("method"), path = member.find("path"), sent = member.find("sent_at"),
       change = member.find("change_id");
  if (method == member.end() || !method->is_string() || path == member.end() || !path->is_string() ||
      sent == member.end() || !sent->is_number_integer())
    return BindingRead::Bad;
  out.method = method->get<std::string>();
  out.path = path->get<std::string>();
  out.sent_at = sent->get<int64_t>();
  out.change_id.reset();
  if (change != member.end() && !change->is_null()) {
    if (!change->is_string()) return BindingRead::Bad;
    out.change_id = change->get<std::string>();
  }
  // What the route reads is the payload as queued: the member and its
  // comma go (an empty object keeps its braces).
  body.erase(1, *end + (body[*end] == ',' ? 1 : 0) - 1);
  return BindingRead::Found;
}

bool is_change_refusal(int status) {
  switch (status) {
    case 400:
    case 403:
    case 404:
    case 409:
    case 413:
    case 422:
      return true;
    default:
      return false;
  }
}

bool is_uuid_shaped(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

std::string answer_binding(std::string_view token, std::string_view request_nonce, int status, int64_t now,
                           std::string_view answer_nonce) {
  return std::to_string(now) + " " + answer_mac(token, answer_message(request_nonce, status, now, answer_nonce));
}

std::optional<int64_t> check_answer_binding(std::string_view token, std::string_view request_nonce, int status,
                                            std::string_view header, std::string_view answer_nonce) {
  size_t space = header.find(' ');
  // At most 18 digits are let through, so the sum below cannot overflow an int64_t. A ten-digit
  // time puts the space at 10 and makes the header 10 + 1 + 64 = 75 bytes long.
  if (space == std::string_view::npos || space == 0 || space > 18 || header.size() - space - 1 != 64)
    return std::nullopt;
  int64_t now = 0;
  for (char c : header.substr(0, space)) {
    if (c < '0' || c > '9') return std::nullopt;
    now = now * 10 + (c - '0');
  }
  std::string given = lower_ascii(std::string(header.substr(space + 1)));
  std::string want = answer_mac(token, answer_message(request_nonce, status, now, answer_nonce));
  // Compares in constant time. Both texts are 64 bytes here, by the length check above and as the
  // hex of a 32-byte MAC, so neither is read past its end.
  if (CRYPTO_memcmp(given.data(), want.data(), want.size()) != 0) return std::nullopt;
  return now;
}

// Parses the whole envelope to get at the nonce, whose length and digits are not checked here.
std::optional<std::string> envelope_nonce(std::string_view body) {
  if (body.empty()) return std::string();
  auto envelope = parse_encrypted_envelope(body);
  if (!envelope) return std::nullopt;
  return lower_ascii(envelope->nonce);
}

}  // namespace kestrova
