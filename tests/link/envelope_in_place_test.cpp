/*
 * Checks open_envelope_in_place, which decrypts an envelope inside the string that holds it, so
 * that an opened body becomes its own plaintext. One test holds it to decrypt_payload over stored
 * vectors, the other to bodies that sealed_text makes and the cases then alter. The call
 * overwrites its input, so what is expected is worked out without reading the body afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "link/envelope.h"

namespace kestrova {
namespace {

const char* kToken = "KR-1A2B-3C4D";

std::string sealed_text(std::string_view plain, std::string_view token = kToken) {
  auto r = encrypt_payload(plain, token);
  EXPECT_TRUE(r) << r.error;
  return serialize_envelope(*r);
}

// The vectors of an independent implementation open where they lie too.
TEST(EnvelopeInPlace, OpensWhatDecryptPayloadOpens) {
  std::ifstream in(std::string(KESTROVA_SOURCE_DIR) + "/tests/link/envelope_vectors.json");
  ASSERT_TRUE(in);
  for (const auto& v : nlohmann::json::parse(in)) {
    SCOPED_TRACE(v.dump());
    std::string body = v["envelope"];
    auto env = parse_encrypted_envelope(body);
    ASSERT_TRUE(env);
    auto expected = decrypt_payload(*env, v["token"].get<std::string>());
    std::string error, nonce;
    auto outcome = open_envelope_in_place(body, v["token"].get<std::string>(), &error, &nonce);
    if (expected) {
      EXPECT_EQ(outcome, InPlaceOpen::Opened);
      EXPECT_EQ(body, *expected);
      EXPECT_EQ(nonce, v["nonce"]);
    } else {
      EXPECT_EQ(outcome, InPlaceOpen::Refused);
      EXPECT_EQ(error, expected.error);
    }
  }
}

TEST(EnvelopeInPlace, OpensLargeBodiesAndRefusesTamperedOnes) {
  std::string plain(3 * 1024 * 1024 + 5, 'q');
  // A single odd character among equal ones makes a shifted plaintext differ from the expected
  // one.
  plain[17] = '{';
  std::string body = sealed_text(plain);
  ASSERT_EQ(open_envelope_in_place(body, kToken), InPlaceOpen::Opened);
  EXPECT_EQ(body, plain);

  // Bodies that begin like the compact form but are not quite it go to
  // the scan of any form (envelope_scan_test.cpp holds the table of forms).
  struct Case {
    std::string name, body, token;
    // Refused means the text was read as an envelope but did not open; Unreadable means it was no
    // envelope at all.
    InPlaceOpen outcome;
  } cases[] = {
      {"empty plaintext", sealed_text(""), kToken, InPlaceOpen::Opened},
      {"another token", sealed_text("{}"), "KR-0000-0000", InPlaceOpen::Refused},
      {"a flipped digit", [] {
         std::string s = sealed_text("{\"a\":1}");
         // The ciphertext's digits start at 50, so this is the first digit of its sixth byte. The
         // swap always changes the value yet leaves a hex digit, so only decryption can notice.
         s[60] = s[60] == '0' ? '1' : '0';
         return s;
       }(), kToken, InPlaceOpen::Refused},
      {"upper-case hex", [] {
         std::string s = sealed_text("{}");
         // The bound stops short of the closing quote and brace; subtracting 32 turns 'a' (97)
         // into 'A' (65).
         for (size_t i = 50; i + 2 < s.size(); ++i)  // the ciphertext's digits
           if (s[i] >= 'a' && s[i] <= 'f') s[i] = static_cast<char>(s[i] - 32);
         return s;
       }(), kToken, InPlaceOpen::Opened},
      {"members the other way round", R"({"ciphertext":"00","nonce":"00"})", kToken, InPlaceOpen::Refused},
      {"a space", " " + sealed_text("{}"), kToken, InPlaceOpen::Opened},
      {"a digit that is no hex", [] {
         std::string s = sealed_text("{}");
         s[55] = 'g';
         return s;
       }(), kToken, InPlaceOpen::Refused},
      {"a tag cut short", R"({"nonce":"000000000000000000000000","ciphertext":"0011"})", kToken,
       InPlaceOpen::Refused},
      {"a brace missing", sealed_text("{}").substr(1), kToken, InPlaceOpen::Unreadable},
  };
  for (auto& c : cases) {
    auto outcome = open_envelope_in_place(c.body, c.token);
    EXPECT_EQ(outcome, c.outcome) << c.name;
    // A body that did not open is left empty, just like an opened empty plaintext, so only the
    // outcome tells these two apart.
    EXPECT_EQ(c.body, outcome == InPlaceOpen::Opened ? c.name == "empty plaintext" ? "" : "{}" : "") << c.name;
  }
}

}  // namespace
}  // namespace kestrova
