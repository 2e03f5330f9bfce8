// The two readers of an envelope in any form, which share one scan of its
// text (envelope_scan.h): a spoke's receiver, fed the text in pieces and
// keeping its ciphertext in a file, and the hub's opener, which keeps it
// in the body's own room. Each is judged against the general reader
// (parse_encrypted_envelope, then decrypt_payload) in one table; they and
// the hub's upload reader, which reads its long strings where they lie
// too, against a plain reading of the whole text in another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <regex>
#include <set>

#include "core/base64.h"
#include "hub/answers.h"
#include "hub/upload_body.h"
#include "link/envelope.h"
#include "link/envelope_receiver.h"
#include "link/json_reader.h"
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
  bool fed = true;
  for (size_t i = 0; fed && i < text.size(); i += piece) fed = r.feed(std::string_view(text).substr(i, piece));
  EXPECT_TRUE(fed) << r.failure();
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
      {"a long text with a NUL after the brace", long_good + "\n " + std::string(1, '\0') + "{"},
      {"a fault after a long string and an empty one", head + lhex + R"(","":x})"},
      {"a fault after a long string and a typed mark", head + lhex + R"(","x":"\u00010\u0001" x})"},
      {"a fault in a number after a long string", head + lhex + R"(","x":-x})"},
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

  // The text besides the long runs of digits counts as sent, quotes
  // included, whatever the order of the members: 64 KiB of it opens, a
  // byte more does not.
  auto small = *encrypt_payload(plain.substr(0, 10000), kToken);
  auto with_pad = [&](size_t pad, bool before) {
    std::string p(pad, 'p');
    std::string members = R"("nonce":")" + small.nonce + R"(","ciphertext":")" + small.ciphertext + "\"";
    return before ? R"({"x":")" + p + "\"," + members + "}" : "{" + members + R"(,"x":")" + p + "\"}";
  };
  for (bool before : {true, false}) {
    const size_t pad = kMostEnvelopeText - (with_pad(0, before).size() - small.ciphertext.size());
    for (size_t more : {0, 1}) {
      SCOPED_TRACE(std::string(before ? "before" : "after") + ", " + std::to_string(more) + " byte more");
      const std::string text = with_pad(pad + more, before);
      EnvelopeReceiver receiver(dir.path);
      for (size_t i = 0; i < text.size(); i += 4096) receiver.feed(std::string_view(text).substr(i, 4096));
      auto opened = receiver.open(kToken);
      auto got = in_place(text, kToken);
      for (const std::string& error : {opened.error, got.error}) {
        if (more) EXPECT_NE(error.find("more than 64 KiB"), std::string::npos) << error;
        else EXPECT_EQ(error, "");
      }
    }
  }
}

// What the hub's upload reader answered: the file's name and Base64, or
// its refusal.
struct Upload {
  std::string filename, content;
  int status = 0;
  std::string refusal;
  bool operator==(const Upload&) const = default;
};

Upload uploaded(const std::string& text) {
  HttpRequest r{"POST", "/medical_records/M1/attachments", {{"content-type", "application/json"}}, text, ""};
  try {
    UploadBody body = read_upload_body(r);
    return {body.filename, std::string(body.content_base64()), 0, ""};
  } catch (const HubRefusal& e) {
    return {"", "", e.status, e.text};
  }
}

// The plain reading of an upload: the whole text as JSON, then its two
// members, each given once.
Upload plain_upload(const std::string& text) {
  using json = nlohmann::json;
  std::set<std::string> seen;
  std::string repeated;
  json j;
  try {
    j = parse_json(text, [&](int depth, json::parse_event_t event, json& v) {
      if (event == json::parse_event_t::key && depth == 1 && !seen.insert(v.get<std::string>()).second &&
          repeated.empty() && (v == "filename" || v == "content_base64"))
        repeated = v;
      return true;
    });
  } catch (const json::parse_error& e) {
    return {"", "", 400, std::string("Failed to parse the request body as JSON: ") + e.what()};
  }
  if (!repeated.empty())
    return {"", "", 422, "Failed to deserialize the JSON body into the target type: duplicate field `" + repeated + "`"};
  return {j.at("filename"), j.at("content_base64"), 0, ""};
}

std::ostream& operator<<(std::ostream& o, const Upload& u) {
  return o << u.status << " " << u.refusal << " [" << u.filename << "] " << u.content.size() << " bytes of Base64";
}

enum class Verdict { Opens, Refused, Unreadable };

std::ostream& operator<<(std::ostream& o, Verdict v) {
  return o << (v == Verdict::Opens ? "opens" : v == Verdict::Refused ? "refused" : "unreadable");
}

Verdict verdict(const Answer& a) {
  return a.plain ? Verdict::Opens : a.unreadable ? Verdict::Unreadable : Verdict::Refused;
}

// A body's text in which $S and $s stand for its short member's name and
// value, $L and $l for its long one's, $E for the long one's name with its
// last letter escaped, $P for 63,000 bytes of another member's text, $0
// for a NUL.
std::string body_text(std::string_view form, const std::string& short_name, const std::string& short_value,
                      const std::string& long_name, const std::string& long_value) {
  char last[8];
  std::snprintf(last, sizeof last, "\\u%04x", static_cast<unsigned char>(long_name.back()));
  const std::string escaped = long_name.substr(0, long_name.size() - 1) + last;
  std::string out;
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] != '$' || i + 1 == form.size()) {
      out += form[i];
      continue;
    }
    switch (form[++i]) {
      case 'S': out += short_name; break;
      case 's': out += short_value; break;
      case 'L': out += long_name; break;
      case 'l': out += long_value; break;
      case 'E': out += escaped; break;
      case 'P': out += std::string(63000, 'p'); break;
      case '0': out += '\0'; break;
      default: ADD_FAILURE() << form;
    }
  }
  return out;
}

// Every reader that reads a body's long strings where they lie (the
// spoke's receiver, the hub's opener, the hub's upload reader) answers
// what a plain reading of the whole text answers: a typed mark is text,
// a NUL is no end, and the text besides the long strings counts the same
// whatever the order of the members.
TEST(BodyReaders, AnswerWhatAPlainReadingOfTheWholeTextAnswers) {
  std::string plain;
  while (plain.size() < 3000) plain += "{\"row\":" + std::to_string(plain.size()) + "},";
  const EncryptedEnvelope env = *encrypt_payload(plain, kToken);
  std::string file;
  for (int i = 0; file.size() < 4000; ++i) file += static_cast<char>(i * 37);
  const std::string base64 = base64_encode(file);

  struct Row {
    const char* name;
    std::string form;
    Verdict envelope;
    int upload;  // the upload reader's refusal, 0 when it reads
  };
  const Row rows[] = {
      {"as sent", R"({"$S":"$s","$L":"$l"})", Verdict::Opens, 0},
      {"a forged mark beside the long string", R"({"$S":"$s","x":"$l","$L":"\u00010\u0001"})", Verdict::Refused, 0},
      {"a forged mark before the long string", R"({"$S":"$s","$L":"\u00010\u0001","x":"$l"})", Verdict::Refused, 0},
      {"a forged mark for the short member", R"({"$S":"\u00010\u0001","x":"$l","$L":"$l"})", Verdict::Refused, 0},
      {"a NUL and a tail after the brace", R"({"$S":"$s","$L":"$l"}$0 this is not json {{{)", Verdict::Unreadable,
       400},
      {"a NUL after the brace, then the long member", R"({"$S":"$s","x":1}$0,"$L":"$l"})", Verdict::Unreadable, 400},
      {"a NUL at the end", R"({"$S":"$s","$L":"$l"}  $0)", Verdict::Unreadable, 400},
      {"a NUL between members", R"({"$S":"$s"$0,"$L":"$l"})", Verdict::Unreadable, 400},
      {"63,000 bytes of another member before", R"({"x":"$P","$S":"$s","$L":"$l"})", Verdict::Opens, 0},
      {"63,000 bytes of another member between", R"({"$S":"$s","x":"$P","$L":"$l"})", Verdict::Opens, 0},
      {"63,000 bytes of another member after", R"({"$S":"$s","$L":"$l","x":"$P"})", Verdict::Opens, 0},
      {"an escaped member name", R"({"$S":"$s","$E":"$l"})", Verdict::Opens, 0},
      {"the long member twice", R"({"$S":"$s","$L":"$l","$L":"$l"})", Verdict::Unreadable, 422},
      {"the long member twice, once by an escaped name", R"({"$S":"$s","$E":"$l","$L":"$l"})", Verdict::Unreadable,
       422},
      {"the short member twice", R"({"$S":"$s","$S":"$s","$L":"$l"})", Verdict::Unreadable, 422},
  };
  for (const Row& row : rows) {
    const std::string text = body_text(row.form, "nonce", env.nonce, "ciphertext", env.ciphertext);
    const Answer want = general(text, kToken);
    SCOPED_TRACE(std::string(row.name) + ", an envelope: " + want.error);
    EXPECT_EQ(verdict(want), row.envelope);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, text.size() + 1}) {
      SCOPED_TRACE("received in pieces of " + std::to_string(piece));
      Answer got = received(text, piece, kToken);
      EXPECT_EQ(got.plain, want.plain);
      EXPECT_EQ(got.error, want.error);
      EXPECT_EQ(got.unreadable, want.unreadable);
    }
    SCOPED_TRACE("opened in place");
    Answer got = in_place(text, kToken);
    EXPECT_EQ(got.plain, want.plain);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.unreadable, want.unreadable);
  }
  for (const Row& row : rows) {
    const std::string text = body_text(row.form, "filename", "c16.bin", "content_base64", base64);
    SCOPED_TRACE(std::string(row.name) + ", an upload");
    const Upload want = plain_upload(text);
    EXPECT_EQ(want.status, row.upload) << want;
    EXPECT_EQ(uploaded(text), want);
  }
}

}  // namespace
}  // namespace kestrova
