// The two readers of an envelope in any form, which share one scan of its
// text (envelope_scan.h): a spoke's receiver, fed the text in pieces and
// keeping its ciphertext in a file, and the hub's opener, which keeps it
// in the body's own room. Each is judged against the general reader
// (parse_encrypted_envelope, then decrypt_payload) in one table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <regex>

#include "link/envelope.h"
#include "link/envelope_receiver.h"
#include "support/test_support.h"

namespace kestrova {
namespace {

const char* kToken = "KR-1A2B-3C4D";

// What a reader answered, its plaintext as text; the nonce in lower case
// once it opened.
struct Answer {
  std::optional<std::string> plain;
  std::string error;
  bool unreadable = false;
  std::string nonce;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// What the general reader answers for the whole text, a long run of
// digits that its error quotes named by its length, as the receiver does.
Answer general(const std::string& text, std::string_view token) {
  Answer out;
  auto env = parse_encrypted_envelope(text);
  if (!env) {
    out.unreadable = true;
    static const std::regex long_run("[0-9a-fA-F]{4096,}");
    std::smatch m;
    out.error = env.error;
    while (std::regex_search(out.error, m, long_run))
      out.error.replace(m.position(0), m.length(0), "<" + std::to_string(m.length(0)) + " digits>");
    return out;
  }
  auto plain = decrypt_payload(*env, token);
  if (plain) {
    out.plain = *plain;
    out.nonce = lower(env->nonce);
  } else {
    out.error = plain.error;
  }
  return out;
}

Answer received(const std::string& text, size_t piece, std::string_view token) {
  test::TempDir dir;
  EnvelopeReceiver r(dir.path);
  for (size_t i = 0; i < text.size(); i += piece) EXPECT_TRUE(r.feed(std::string_view(text).substr(i, piece)));
  auto opened = r.open(token);
  Answer out{std::nullopt, opened.error, !opened && opened.kind == ErrorKind::BadInput, {}};
  if (!opened) return out;
  OpenedText plain = r.plaintext(token);
  out.plain.emplace();
  for (auto p = plain.next(); !p.empty(); p = plain.next()) out.plain->append(p);
  EXPECT_TRUE(plain.status()) << plain.status().error;
  out.nonce = r.nonce();
  // Nothing is left in the folder: the kept bytes have no name.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
  return out;
}

Answer in_place(std::string text, std::string_view token) {
  Answer out;
  std::string nonce;
  switch (open_envelope_in_place(text, token, &out.error, &nonce)) {
    case InPlaceOpen::Opened:
      out.plain = text;
      out.nonce = nonce;
      break;
    case InPlaceOpen::Unreadable:
      out.unreadable = true;
      [[fallthrough]];
    case InPlaceOpen::Refused:
      EXPECT_EQ(text, "");
  }
  return out;
}

std::string upper(std::string s, size_t from, size_t to) {
  std::transform(s.begin() + from, s.end() - to, s.begin() + from, [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(EnvelopeReaders, AnswerWhatTheGeneralReaderAnswersForEveryText) {
  const std::string plain = R"({"owners":[{"id":"KD-1","name":"Zoë"}]})";
  auto env = *encrypt_payload(plain, kToken);
  const std::string good = serialize_envelope(env);
  const std::string head = good.substr(0, 50);
  const std::string hex = env.ciphertext;
  // Longer than a run the receiver keeps in the file (4096 digits).
  std::string long_plain;
  while (long_plain.size() < 6000) long_plain += "{\"row\":\"" + std::to_string(long_plain.size()) + "\"},";
  auto long_env = *encrypt_payload(long_plain, kToken);
  const std::string long_good = serialize_envelope(long_env);
  const std::string lhex = long_env.ciphertext;
  const std::string lnonce = long_env.nonce;
  const std::string pad = std::string(5000, 'a');
  const std::string not_utf8 = serialize_envelope(*encrypt_payload(long_plain + "\xff", kToken));

  struct Case {
    const char* name;
    std::string text;
    std::string token = kToken;
  };
  const Case cases[] = {
      {"the hub's form", good},
      {"trailing whitespace", good + " \r\n\t"},
      {"upper-case digits", upper(good, 50, 2)},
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
      {"not JSON", "\x01\xff{"},
      // The same with a ciphertext kept in the file.
      {"a long text", long_good},
      {"a long text in upper case", upper(long_good, 50, 2)},
      {"a long text, wrong token", long_good, "KR-0000-0000"},
      {"a long text the other way round, pretty",
       "{\n  \"ciphertext\": \"" + lhex + "\",\n  \"nonce\": \"" + lnonce + "\"\n}\n"},
      {"a long text as an array", "[\"" + lnonce + "\",\"" + lhex + "\"]"},
      {"a long text with long extra members", R"({"pad":")" + pad + R"(","nonce":")" + lnonce +
                                                  R"(","ciphertext":")" + lhex + R"(","more":[")" + pad + "\"]}"},
      {"a long text with a bad digit late", head + lhex.substr(0, 5001) + "z" + lhex.substr(5002) + "\"}"},
      {"a long text with an escape late", head + lhex.substr(0, 5000) + "\\u0030" + lhex.substr(5001) + "\"}"},
      {"a long text with an odd digit count", long_good.substr(0, long_good.size() - 3) + "\"}"},
      {"a long text with a quote late", head + lhex.substr(0, 5290) + "\"}"},
      {"a long text cut inside the digits", head + lhex.substr(0, 5001)},
      {"a long text in upper case cut inside the digits", upper(head + lhex.substr(0, 5001), 50, 0)},
      {"a long text with something after the brace", long_good + "  x"},
      {"a fault after two long strings on a line", R"({"pad":")" + pad + R"(","nonce":")" + lnonce +
                                                       R"(","ciphertext":")" + lhex + "\",}"},
      {"a fault on the line after a long string", head + lhex + "\"\n,}"},
      {"a long nonce", R"({"nonce":")" + pad + R"(","ciphertext":")" + lhex + "\"}"},
      {"a long odd nonce", R"({"nonce":")" + pad + R"(a","ciphertext":")" + lhex + "\"}"},
      {"a long nonce given twice", R"({"nonce":")" + pad + R"(","nonce":")" + pad + "\"}"},
      {"a long member that is not a string", R"({"nonce":")" + lnonce + R"(","ciphertext":[")" + lhex + "\"]}"},
      {"a long plaintext that is not UTF-8", not_utf8},
      {"a long plaintext that is not UTF-8, pretty", "{ \"ciphertext\" : \"" + not_utf8.substr(50, not_utf8.size() - 52) +
                                                        "\" , \"nonce\" : \"" + not_utf8.substr(10, 24) + "\" }"},
  };
  auto same = [](const Answer& got, const Answer& want) {
    EXPECT_EQ(got.plain, want.plain);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.unreadable, want.unreadable);
    EXPECT_EQ(got.nonce, want.nonce);
  };
  for (const Case& c : cases) {
    auto want = general(c.text, c.token);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{51}, size_t{4096}, c.text.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", received in pieces of " + std::to_string(piece));
      same(received(c.text, piece, c.token), want);
    }
    SCOPED_TRACE(std::string(c.name) + ", opened in place");
    same(in_place(c.text, c.token), want);
  }
  EXPECT_EQ(received(good, 3, kToken).plain.value_or(""), plain);
  EXPECT_EQ(received(long_good, 3, kToken).plain.value_or(""), long_plain);
}

// Megabytes of plaintext come back whole from either reader, in any form,
// while the text outside the long strings stays small; a text that is all
// text and no digits is refused once it passes what any envelope holds
// (kMostEnvelopeText), before either reader holds more of it.
TEST(EnvelopeReaders, LargeBodiesOpenAndJunkIsRefused) {
  std::string plain;
  for (int i = 0; plain.size() < (size_t{5} << 20); ++i) plain += "{\"row\":" + std::to_string(i) + "},";
  auto env = *encrypt_payload(plain, kToken);
  const std::string forms[] = {serialize_envelope(env),
                               R"({"ciphertext":")" + env.ciphertext + R"(","nonce":")" + env.nonce + "\"}"};
  for (const std::string& text : forms) {
    auto got = received(text, 16384, kToken);
    ASSERT_TRUE(got.plain) << got.error;
    EXPECT_TRUE(*got.plain == plain);
    got = in_place(text, kToken);
    ASSERT_TRUE(got.plain) << got.error;
    EXPECT_TRUE(*got.plain == plain);
  }

  test::TempDir dir;
  EnvelopeReceiver junk(dir.path);
  const std::string piece(16 << 10, 'x');
  int fed = 0;
  while (fed < 64 && junk.feed(piece)) ++fed;
  EXPECT_EQ(fed, 4);
  EXPECT_NE(junk.failure().find("more than 64 KiB"), std::string::npos) << junk.failure();
  auto opened = junk.open(kToken);
  EXPECT_EQ(opened.kind, ErrorKind::BadInput);

  // The same text, and a would-be envelope whose extra member is too long,
  // are no envelope to the hub either.
  const std::string texts[] = {std::string(1 << 20, 'x'),
                               R"({"x":")" + std::string(1 << 20, 'x') + R"(","nonce":")" + env.nonce +
                                   R"(","ciphertext":")" + env.ciphertext + "\"}"};
  for (const std::string& text : texts) {
    auto got = in_place(text, kToken);
    EXPECT_TRUE(got.unreadable);
    EXPECT_NE(got.error.find("more than 64 KiB"), std::string::npos) << got.error;
  }
}

}  // namespace
}  // namespace kestrova
