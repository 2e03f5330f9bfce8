/*
 * Checks that an EnvelopeReceiver, fed a text in pieces, ends with the same plaintext, error and
 * kind of failure as parse_encrypted_envelope and decrypt_payload give for the whole text. The
 * helper received takes one receiver through its calls in order: expect if a length is announced,
 * then feed, then open. The helper general makes the reference Answer, so the table of cases needs
 * no results written by hand.
 */
#include "link/envelope_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include "link/envelope.h"

namespace kestrova {
namespace {

const char* kToken = "KR-1A2B-3C4D";

// What a receiver answered, its plaintext as text.
struct Answer {
  // Empty unless the envelope opened, which keeps an empty plaintext apart from a failure.
  std::optional<std::string> plain;
  std::string error;
  bool unreadable = false;
};

// What the general reader answers for the whole text.
Answer general(const std::string& text, std::string_view token) {
  Answer out;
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

Answer received(const std::string& text, size_t piece, std::string_view token,
                std::optional<uint64_t> announced = std::nullopt) {
  EnvelopeReceiver r;
  if (announced) r.expect(*announced);
  // The piece size must not be zero, or the loop would never advance. substr clamps the last
  // piece: 10 characters in pieces of 7 arrive as 7 and 3.
  for (size_t i = 0; i < text.size(); i += piece) EXPECT_TRUE(r.feed(std::string_view(text).substr(i, piece)));
  auto opened = r.open(token);
  // BadInput is the kind that stands for a text that is no envelope; another kind of failure
  // counts as a refusal, as a failed decrypt_payload does in general.
  Answer out{std::nullopt, opened.error, !opened && opened.kind == ErrorKind::BadInput};
  if (opened) out.plain = std::string(opened->view());
  return out;
}

TEST(EnvelopeReceiver, AnswersWhatTheGeneralReaderAnswersForEveryText) {
  const std::string plain = R"({"owners":[{"id":"KD-1","name":"Zoë"}]})";
  auto env = *encrypt_payload(plain, kToken);
  const std::string good = serialize_envelope(env);
  std::string upper = good;
  std::transform(upper.begin() + 50, upper.end() - 2, upper.begin() + 50, [](unsigned char c) { return std::toupper(c); });
  // 10 characters up to the nonce, its 24 digits and 16 more up to the ciphertext make 50, so head
  // ends right after the ciphertext's opening quote.
  const std::string head = good.substr(0, 50);
  const std::string hex = env.ciphertext;
  // Long enough that the digits are decoded in several runs.
  auto long_env = *encrypt_payload(std::string(700, 'x'), kToken);
  const std::string long_good = serialize_envelope(long_env);
  // 700 bytes of plaintext give at least 1400 digits, so the cases that alter digit 1001 or close
  // the quote after 1290 still fall inside them.
  const std::string long_hex = long_env.ciphertext;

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
      {"a long text", long_good},
      {"a long text with a bad digit late", head + long_hex.substr(0, 1001) + "z" + long_hex.substr(1002) + "\"}"},
      {"a long text with a quote late", head + long_hex.substr(0, 1290) + "\"}"},
  };
  for (const Case& c : cases) {
    auto want = general(c.text, c.token);
    // Sent with no length, with its own, and with one that is wrong either way.
    const std::optional<uint64_t> announced[] = {std::nullopt, c.text.size(), c.text.size() / 3,
                                                 c.text.size() * 5 + 200, uint64_t{1} << 40};
    // Pieces of 51 end the first one a single digit into the ciphertext. The last size sends the
    // whole text at once, and its added 1 keeps the step above zero for the empty text.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{51}, size_t{4096}, c.text.size() + 1}) {
      // For a text of 300 characters the wrong lengths are 100, 1700 and 2^40; the last would ask
      // for a tebibyte if it were reserved outright.
      for (auto length : announced) {
        SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece) + ", announced " +
                     (length ? std::to_string(*length) : "none"));
        auto got = received(c.text, piece, c.token, length);
        EXPECT_EQ(got.plain, want.plain);
        EXPECT_EQ(got.error, want.error);
        EXPECT_EQ(got.unreadable, want.unreadable);
      }
    }
  }
  // Ties the comparison to a known plaintext, since two readers that failed alike would also
  // agree.
  EXPECT_EQ(received(good, 3, kToken).plain.value_or(""), plain);
}

TEST(EnvelopeReceiver, LargeBodyGrowsPastItsFirstRoomIntact) {
  std::string plain;
  // Numbered rows make the chunks differ, so one lost, repeated or out of place shows up.
  for (int i = 0; plain.size() < (size_t{5} << 20); ++i) plain += "{\"row\":" + std::to_string(i) + "},";
  const std::string text = serialize_envelope(*encrypt_payload(plain, kToken));
  for (std::optional<uint64_t> announced : {std::optional<uint64_t>(), std::optional<uint64_t>(text.size() / 4)}) {
    auto got = received(text, 16384, kToken, announced);
    ASSERT_TRUE(got.plain) << got.error;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(*got.plain == plain);
  }
}

}  // namespace
}  // namespace kestrova
