#include "link/envelope_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "link/envelope.h"

namespace kestrova {
namespace {

const char* kToken = "KR-1A2B-3C4D";

// What the general reader answers for the whole text.
EnvelopeReceiver::Opened general(const std::string& text, std::string_view token) {
  EnvelopeReceiver::Opened out;
  auto env = parse_encrypted_envelope(text);
  if (!env) {
    out.unreadable = true;
    out.error = env.error;
    return out;
  }
  auto plain = decrypt_payload(*env, token);
  if (plain) out.plain = *plain;
  else out.error = plain.error;
  return out;
}

EnvelopeReceiver::Opened received(const std::string& text, size_t piece, std::string_view token) {
  EnvelopeReceiver r;
  for (size_t i = 0; i < text.size(); i += piece) r.feed(std::string_view(text).substr(i, piece));
  return r.open(token);
}

TEST(EnvelopeReceiver, AnswersWhatTheGeneralReaderAnswersForEveryText) {
  const std::string plain = R"({"owners":[{"id":"KD-1","name":"Zoë"}]})";
  auto env = *encrypt_payload(plain, kToken);
  const std::string good = serialize_envelope(env);
  std::string upper = good;
  std::transform(upper.begin() + 50, upper.end() - 2, upper.begin() + 50, [](unsigned char c) { return std::toupper(c); });
  const std::string head = good.substr(0, 50);
  const std::string hex = env.ciphertext;

  struct Case {
    const char* name;
    std::string text;
    std::string token = kToken;
  };
  const Case cases[] = {
      {"the hub's form", good},
      {"trailing whitespace", good + " \r\n\t"},
      {"upper-case digits", upper},
      {"wrong token", good, "KR-0000-0000"},
      {"members the other way round", R"({"ciphertext":")" + hex + R"(","nonce":")" + env.nonce + "\"}"},
      {"array form", "[\"" + env.nonce + "\",\"" + hex + "\"]"},
      {"an extra member after", head + hex + R"(","x":1})"},
      {"leading whitespace", " " + good},
      {"odd number of digits", head + hex + "a\"}"},
      {"a letter that is no digit", head + hex.substr(0, 10) + "g" + hex.substr(11) + "\"}"},
      {"cut inside the digits", head + hex.substr(0, 31)},
      {"cut before the brace", head + hex + "\""},
      {"something after the brace", good + "x"},
      {"ciphertext shorter than a tag", head + hex.substr(0, 20) + "\"}"},
      {"no ciphertext", head + "\"}"},
      {"nonce of 26 digits", R"({"nonce":")" + env.nonce + R"(00","ciphertext":")" + hex + "\"}"},
      {"short text", R"({"nonce":"ab"})"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    auto want = general(c.text, c.token);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{51}, c.text.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto got = received(c.text, piece, c.token);
      EXPECT_EQ(got.plain, want.plain);
      EXPECT_EQ(got.error, want.error);
      EXPECT_EQ(got.unreadable, want.unreadable);
    }
  }
  EXPECT_EQ(received(good, 3, kToken).plain.value_or(""), plain);
}

}  // namespace
}  // namespace kestrova
