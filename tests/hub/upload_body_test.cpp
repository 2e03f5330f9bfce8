// The upload's body in any form reads as the JSON reader reads it whole,
// and a file's Base64 that needs no unescaping is read where it lies in
// the request, in any order of the members: never copied.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub/answers.h"
#include "hub/upload_body.h"

using namespace kestrova;

namespace {

// What one read of a body gave. On success the name and content are set and status stays 0; on a
// refusal only status and refusal are set. The test fills one from the hub's reader and one from
// the JSON reader, then compares them field by field.
struct Read {
  std::string filename, content;
  bool in_request = false;  // the Base64 lies in the request's own text
  int status = 0;           // a refusal's
  std::string refusal;
};

// Catches only HubRefusal, so any other exception escapes and fails the test. The request must
// outlive the body, whose Base64 may point into it.
Read read(const HttpRequest& r) {
  Read out;
  try {
    UploadBody body = read_upload_body(r);
    out.filename = body.filename;
    out.content = std::string(body.content_base64());
    const char* at = body.content_base64().data();
    // Compares addresses, not characters: a copy with equal text lies outside the half-open range
    // of r.body and leaves this false.
    out.in_request = at >= r.body.data() && at < r.body.data() + r.body.size();
  } catch (const HubRefusal& e) {
    out.status = e.status;
    out.refusal = e.text;
  }
  return out;
}

TEST(UploadBody, ReadsAsTheJsonReaderDoesAndLeavesTheBase64WhereItLies) {
  std::string b64;
  while (b64.size() < 8192) b64 += "QUJD/+9x";
  // Each "/" becomes "\/", which JSON decodes back to "/". The content expected is therefore still
  // b64, but it can't be a plain slice of the request: 8192 characters with 1024 slashes become
  // 9216.
  const std::string escaped = [&] {
    std::string s;
    for (char c : b64) s += c == '/' ? std::string("\\/") : std::string(1, c);
    return s;
  }();
  const std::string pad(5000, 'p');

  struct Case {
    const char* name;
    std::string text;
    // Used only for rows that are accepted; a refused row expects false whatever stands here.
    bool in_request;
  } cases[] = {
      {"as a spoke writes it", R"({"filename":"a.bin","content_base64":")" + b64 + "\"}", true},
      {"the members the other way round", R"({"content_base64":")" + b64 + R"(","filename":"a.bin"})", true},
      {"spaced out", "{\n  \"filename\" : \"a.bin\",\n  \"content_base64\" : \"" + b64 + "\"\n}\n", true},
      {"a long member before", R"({"x":")" + pad + R"(","content_base64":")" + b64 + R"(","filename":"é.bin"})", true},
      {"slashes escaped", R"({"content_base64":")" + escaped + R"(","filename":"a.bin"})", false},
      {"a short file the other way round", R"({"content_base64":"aGk=","filename":"a.bin"})", false},
      {"a long name", R"({"content_base64":")" + b64 + R"(","filename":")" + pad + "\"}", true},
      {"a fault after a long string", R"({"content_base64":")" + b64 + R"(","filename":"a",})", false},
      {"a fault on the next line", "{\"content_base64\":\"" + b64 + "\",\n\"filename\":\"a\"\n,}", false},
      {"a control character in a long string", R"({"content_base64":")" + b64 + "\x01" + R"(","filename":"a"})", false},
      {"the Base64 twice", R"({"content_base64":")" + b64 + R"(","content_base64":")" + b64 + R"(","filename":"a"})",
       false},
      {"the Base64 in a list", R"({"content_base64":[")" + b64 + R"("],"filename":"a"})", false},
      {"a long string alone", "\"" + b64 + "\"", false},
      {"no name", R"({"content_base64":")" + b64 + R"("})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r{"POST", "/medical_records/M1/attachments", {{"content-type", "application/json"}}, c.text, ""};
    Read got = read(r);
    // What the JSON reader makes of the whole text.
    Read want;
    // The order of the checks matters: a non-object is sorted out before any member is looked up,
    // and "no name" stops at the missing filename. The "sequence" wording fits only the row with a
    // list.
    try {
      auto j = nlohmann::json::parse(c.text);
      if (!j.is_object()) {
        want = {"", "", false, 422,
                "Failed to deserialize the JSON body into the target type: invalid type: string, expected struct "
                "SyncAttachmentPayload"};
      } else if (!j.contains("filename")) {
        want = {"", "", false, 422, "Failed to deserialize the JSON body into the target type: missing field `filename`"};
      } else if (!j["content_base64"].is_string()) {
        want = {"", "", false, 422,
                "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected a string "
                "at field `content_base64`"};
      } else {
        want = {j["filename"], j["content_base64"], c.in_request, 0, ""};
      }
    } catch (const nlohmann::json::parse_error& e) {
      want = {"", "", false, 400, std::string("Failed to parse the request body as JSON: ") + e.what()};
    }
    if (std::string(c.name) == "the Base64 twice")  // the whole reader keeps the last; a repeat is refused
      want = {"", "", false, 422,
              "Failed to deserialize the JSON body into the target type: duplicate field `content_base64`"};
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.refusal, want.refusal);
    EXPECT_EQ(got.filename, want.filename);
    // A plain truth check keeps a mismatch from printing two strings of 8192 characters.
    EXPECT_TRUE(got.content == want.content);
    EXPECT_EQ(got.in_request, want.in_request);
  }
}

}  // namespace
