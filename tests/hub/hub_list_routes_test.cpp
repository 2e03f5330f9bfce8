// The hub's list routes share the page's list reads: each answer is the
// text the JSON library's dump() gives for the same records, and a text
// that is not UTF-8 still fails the answer with the library's own words.
#include "hub_writes.h"

using namespace kestrova::test;
using njson = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Adds rows holding the values a hand-written JSON writer most easily gets wrong: quotes, a
// backslash, control characters, text beyond ASCII, NULL, both ends of the 64-bit integer range,
// and amounts that are not whole numbers.
class HubLists : public HubWrites {
 protected:
  // The base SetUp has to run first, because the new invoice belongs to pet P2, which is not
  // inserted here.
  void SetUp() override {
    HubWrites::SetUp();
    exec("INSERT INTO owners VALUES ('O2', 'Say \"hi\" \\ back' || char(1) || char(9) || '\u00e9 \U0001F415', NULL, "
         "-9223372036854775808);"
         "INSERT INTO invoices VALUES ('I2', 'P2', 0.1, 'paid', 9223372036854775807);"
         "INSERT INTO invoice_items VALUES ('I2-I01', 'I2', '</tag> & ''x''', 1e21);");
  }
};

TEST_F(HubLists, AnswerWhatTheLibraryWritesForTheSameRecords) {
  ojson owner2 = {{"id", "O2"}, {"name", "Say \"hi\" \\ back\x01\t\u00e9 \U0001F415"}, {"phone", nullptr},
                  {"created_at", INT64_MIN}};
  struct Case {
    const char* method;
    const char* target;
    njson body;
    // The expected side is ordered_json because plain json sorts its keys, which would put
    // created_at before id; the request body can be plain json, as its member order does not
    // matter.
    ojson expected;
  } cases[] = {
      {"GET", "/owners", njson::object(),
       {{{"id", "O1"}, {"name", "Ann Lee"}, {"phone", "555"}, {"created_at", 100}}, owner2}},
      {"GET", "/owners?search=hi&limit=9999", njson::object(), {owner2}},
      {"POST", "/owners/by-ids", {{"ids", {"O2"}}}, {owner2}},
      {"GET", "/pets", njson::object(),
       {{{"id", "P1"}, {"owner_id", "O1"}, {"name", "Rex"}, {"species", "dog"}, {"breed", "Lab"}},
        {{"id", "P2"}, {"owner_id", "O1"}, {"name", "Tom"}, {"species", "cat"}, {"breed", nullptr}}}},
      {"GET", "/invoices", njson::object(),
       {{{"id", "I1"}, {"pet_id", "P1"}, {"pet_name", "Rex"}, {"total_amount", 12.0}, {"status", "unpaid"},
         {"created_at", 700}},
        {{"id", "I2"}, {"pet_id", "P2"}, {"pet_name", "Tom"}, {"total_amount", 0.1}, {"status", "paid"},
         {"created_at", INT64_MAX}}}},
      {"GET", "/invoices/I2/items", njson::object(),
       {{{"id", "I2-I01"}, {"invoice_id", "I2"}, {"description", "</tag> & 'x'"}, {"amount", 1e21}}}},
      {"GET", "/queue", njson::object(),
       {{{"id", "Q1"}, {"pet_id", "P1"}, {"status", "waiting"}, {"joined_at", 300}, {"notes", nullptr}}}},
      {"GET", "/appointments", njson::object(),
       {{{"id", "A1"}, {"pet_id", "P1"}, {"title", "Checkup"}, {"start_time", 400}, {"end_time", 500},
         {"notes", "bring card"}}}},
      {"GET", "/medical_records?limit=9999&offset=0", njson::object(),
       {{{"id", "M1"}, {"pet_id", "P1"}, {"notes", "x-ray"}, {"date_added", 600}, {"attachments", "[]"}}}},
  };
  // These cases only read, so their order is free and new ones can go anywhere in the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = send(c.method, c.target, c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body, c.expected.dump());
  }
}

TEST_F(HubLists, TextThatIsNotUtf8FailsTheAnswerInTheLibrarysWords) {
  // The cast from a blob puts the bytes 54 6f ff 6d into the column unchanged. Index 0 is T, index
  // 1 is o, and index 2 is the 0xFF named in the expected message.
  exec("UPDATE pets SET name = CAST(x'546fff6d' AS TEXT) WHERE id = 'P2'");
  auto a = send("GET", "/pets", njson::object());
  EXPECT_EQ(a.status, 500);
  // One bad name fails the whole list: P1 is still valid, yet no part of it may come before the
  // error text.
  EXPECT_EQ(a.body, "[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0xFF");
}

}  // namespace
