/*
 * Seals text under a token, writes it as JSON holding a hex nonce and a hex ciphertext, then
 * parses and decrypts it again, checking both the successes and the exact refusals. One helper
 * supplies freshly sealed envelopes and another returns the error text of a decryption that must
 * fail, and the tests build on these two. Parser refusals tested here concern the structure of the
 * body, while decryption refusals concern hex digits, lengths and the token. Stored vectors catch
 * a mistake that sealing and opening would share, which a round trip alone cannot show.
 */
#include "link/envelope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace kestrova {
namespace {

const char* kToken = "KR-1A2B-3C4D";
const char* kTagMismatch = "Decryption failed (Authentication Tag Mismatch)";

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one.
EncryptedEnvelope seal(std::string_view text, std::string_view token = kToken) {
  auto r = encrypt_payload(text, token);
  EXPECT_TRUE(r) << r.error;
  return *r;
}

std::string open_error(const EncryptedEnvelope& env, std::string_view token = kToken) {
  auto r = decrypt_payload(env, token);
  // The streamed *r is evaluated only when the expectation fails, which is just when there is an
  // opened text to show.
  EXPECT_FALSE(r) << "opened: " << *r;
  return r.error;
}

// Vectors sealed by python3-cryptography (make_envelope_vector.py).
TEST(Envelope, OpensVectorsOfAnIndependentImplementation) {
  std::ifstream in(std::string(KESTROVA_SOURCE_DIR) + "/tests/link/envelope_vectors.json");
  ASSERT_TRUE(in) << "missing tests/link/envelope_vectors.json";
  auto vectors = nlohmann::json::parse(in);
  // Pins the count, so that a shortened file cannot let the loop pass with fewer checks;
  // vectors[1] below relies on it too.
  ASSERT_EQ(vectors.size(), 4u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.dump());
    auto env = parse_encrypted_envelope(v["envelope"].get<std::string>());
    ASSERT_TRUE(env) << env.error;
    EXPECT_EQ(env->nonce, v["nonce"].get<std::string>());
    auto plain = decrypt_payload(*env, v["token"].get<std::string>());
    // A null plaintext marks a vector whose bytes are not UTF-8: the envelope parses, but
    // decryption must refuse to hand out the text.
    if (v["plaintext"].is_null()) {
      EXPECT_EQ(plain.error, "Decrypted payload is not valid UTF-8");
    } else {
      ASSERT_TRUE(plain) << plain.error;
      EXPECT_EQ(*plain, v["plaintext"].get<std::string>());
      // Two hex digits for each plaintext byte and for each of the 16 tag bytes.
      EXPECT_EQ(env->ciphertext.size(), 2 * (plain->size() + 16));
    }
  }
  // The second vector was sealed under the token with a trailing space.
  auto env = parse_encrypted_envelope(vectors[1]["envelope"].get<std::string>());
  // The token is taken exactly as given: leaving out the trailing space must fail, not be forgiven
  // by trimming.
  EXPECT_EQ(open_error(*env, kToken), kTagMismatch);
}

TEST(Envelope, RoundTripsThroughItsWireForm) {
  const std::string texts[] = {"", R"({"ping":true})", "Bärli 🐾", std::string(100000, 'x')};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    std::string wire = serialize_envelope(seal(text));
    // The 52 fixed characters are 10 before the nonce, 24 nonce digits, 16 between the values and
    // 2 at the end. An empty text thus gives 52 + 2 * 16 = 84. Sizes count bytes, not characters,
    // which the non-ASCII text checks.
    ASSERT_EQ(wire.size(), 52 + 2 * (text.size() + 16));
    EXPECT_EQ(wire.substr(0, 10), R"({"nonce":")");
    EXPECT_EQ(wire.substr(34, 16), R"(","ciphertext":")");
    EXPECT_EQ(wire.substr(wire.size() - 2), "\"}");
    // Joins the nonce at 10 to 33 with the ciphertext, which starts at 50 and stops before the
    // closing two characters, so one search covers every hex digit.
    std::string digits = wire.substr(10, 24) + wire.substr(50, wire.size() - 52);
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto env = parse_encrypted_envelope(wire);
    ASSERT_TRUE(env) << env.error;
    auto back = decrypt_payload(*env, kToken);
    ASSERT_TRUE(back) << back.error;
    EXPECT_EQ(*back, text);
  }
}

// Sealing the same text twice under one token must differ in both fields, yet both envelopes open
// to the same text.
TEST(Envelope, EverySealingHasAFreshNonce) {
  auto a = seal("same"), b = seal("same");
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_EQ(*decrypt_payload(a, kToken), *decrypt_payload(b, kToken));
}

TEST(Envelope, RefusesAnyChangedDigitOrOtherToken) {
  auto env = seal(R"({"user_id":"U-000001"})");
  // Any digit but '0' becomes '0', and '0' becomes '1', so the result always differs and is still
  // valid hex. The refusal therefore comes from the tag and not from hex decoding.
  auto flip = [](std::string s, size_t i) {
    s[i] = s[i] == '0' ? '1' : '0';
    return s;
  };
  // The tag is the last 16 bytes of the ciphertext, hence its last 32 digits.
  size_t tag_start = env.ciphertext.size() - 32;
  struct Case { const char* what; EncryptedEnvelope env; std::string token; } cases[] = {
      {"nonce digit", {flip(env.nonce, 5), env.ciphertext}, kToken},
      {"ciphertext digit", {env.nonce, flip(env.ciphertext, 3)}, kToken},
      {"tag digit", {env.nonce, flip(env.ciphertext, tag_start + 7)}, kToken},
      {"tag cut", {env.nonce, env.ciphertext.substr(0, env.ciphertext.size() - 2)}, kToken},
      {"other token", env, "KR-1A2B-3C4E"},
      {"token case", env, "kr-1a2b-3c4d"},
      {"token trailing space", env, "KR-1A2B-3C4D "},
      {"empty token", env, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(c.env, c.token), kTagMismatch) << c.what;
}

TEST(Envelope, DecryptionRefusalsComeInOrder) {
  auto good = seal("x");
  // Hex is decoded before lengths count: 22 nonce digits are 11 whole bytes and end as a tag
  // mismatch, while 23 cannot be decoded at all. Sealing "x" gives 2 * (1 + 16) = 34 ciphertext
  // digits, so cutting to 30 leaves less than a tag and dropping one leaves an odd 33.
  struct Case { const char* what; std::string nonce, ciphertext; const char* error; } cases[] = {
      {"nonce of 22 digits", good.nonce.substr(0, 22), good.ciphertext, kTagMismatch},
      {"nonce of 26 digits", good.nonce + "00", good.ciphertext, kTagMismatch},
      {"nonce of 23 digits", good.nonce.substr(0, 23), good.ciphertext, "Invalid hex in nonce"},
      {"nonce not hex", "g" + good.nonce.substr(1), good.ciphertext, "Invalid hex in nonce"},
      {"nonce with space", " " + good.nonce.substr(1), good.ciphertext, "Invalid hex in nonce"},
      {"bad nonce before bad ciphertext", "zz", "z", "Invalid hex in nonce"},
      {"empty ciphertext", good.nonce, "", kTagMismatch},
      {"ciphertext under 32 digits", good.nonce, good.ciphertext.substr(0, 30), kTagMismatch},
      {"ciphertext odd", good.nonce, good.ciphertext.substr(1), "Invalid hex in ciphertext"},
      {"ciphertext not hex", good.nonce, "x" + good.ciphertext.substr(1), "Invalid hex in ciphertext"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error({c.nonce, c.ciphertext}), c.error) << c.what;
}

TEST(Envelope, ReaderAcceptsEquivalentForms) {
  auto env = seal("hello");
  std::string up_nonce = env.nonce, up_text = env.ciphertext;
  // Upper-case hex must decode to the same bytes. The cast to unsigned char is needed because
  // toupper is undefined for negative values.
  for (auto* s : {&up_nonce, &up_text})
    for (auto& ch : *s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string n = "\"" + env.nonce + "\"", c = "\"" + env.ciphertext + "\"";
  // Key order, whitespace and unknown fields do not matter, and a nonce inside a nested object is
  // not a second nonce. The array form has no names, so there the nonce must come first.
  const std::string bodies[] = {
      "{\"nonce\":\"" + up_nonce + "\",\"ciphertext\":\"" + up_text + "\"}",
      "{\"ciphertext\":" + c + ",\"nonce\":" + n + "}",
      " {\n \"nonce\" : " + n + " ,\t\"extra\":{\"nonce\":1,\"x\":[1,{}]}, \"ciphertext\":" + c + "}\n",
      "[" + n + "," + c + "]",
  };
  for (const auto& body : bodies) {
    auto parsed = parse_encrypted_envelope(body);
    ASSERT_TRUE(parsed) << body << ": " << parsed.error;
    auto plain = decrypt_payload(*parsed, kToken);
    ASSERT_TRUE(plain) << body << ": " << plain.error;
    EXPECT_EQ(*plain, "hello");
  }
}

TEST(Envelope, ReaderRefusesMalformedBodies) {
  // Both values have well-formed digits, 24 and 32 of them, so what is refused below is the shape
  // of the body around them.
  const std::string n = "\"000102030405060708090a0b\"", c = "\"00112233445566778899aabbccddeeff\"";
  struct Case { const char* what; std::string body; const char* error_has; } cases[] = {
      {"nonce alone", "{\"nonce\":" + n + "}", "missing field `ciphertext`"},
      {"ciphertext alone", "{\"ciphertext\":" + c + "}", "missing field `nonce`"},
      {"nonce twice", "{\"nonce\":" + n + ",\"nonce\":" + n + ",\"ciphertext\":" + c + "}",
       "duplicate field `nonce`"},
      {"nonce a number", "{\"nonce\":12,\"ciphertext\":" + c + "}", "expected a string"},
      {"nonce an object", "{\"nonce\":{},\"ciphertext\":" + c + "}", "expected a string"},
      {"text after the object", "{\"nonce\":" + n + ",\"ciphertext\":" + c + "} x", "parse error"},
      {"second object", "{\"nonce\":" + n + ",\"ciphertext\":" + c + "}{}", "parse error"},
      {"not JSON", "nonce=1", "parse error"},
      {"empty body", "", "parse error"},
      {"cut short", "{\"nonce\":" + n, "parse error"},
      {"a string", n, "expected an envelope object"},
      {"array of one", "[" + n + "]", "expected an array of two strings"},
      {"array of three", "[" + n + "," + c + "," + c + "]", "expected an array of two strings"},
      {"array with a number", "[" + n + ",1]", "expected a string"},
      {"not UTF-8", "{\"nonce\":\"\xff\",\"ciphertext\":" + c + "}", "parse error"},
  };
  for (const auto& cs : cases) {
    auto r = parse_encrypted_envelope(cs.body);
    ASSERT_FALSE(r) << cs.what;
    // Only a part of the message is compared, which leaves the rest of the parser's wording free
    // to change.
    EXPECT_NE(r.error.find(cs.error_has), std::string::npos) << cs.what << ": " << r.error;
  }
}

}  // namespace
}  // namespace kestrova
