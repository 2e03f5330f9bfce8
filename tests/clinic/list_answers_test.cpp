// Whole lists are written straight from their statements into JSON text.
// Their answers must stay byte for byte what the JSON library's dump() of
// the same records gives: the same members, order, escapes and number forms.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "clinic/front_desk.h"
#include "clinic/row_json.h"

namespace kestrova::test {
namespace {

// Texts that take every path of the string writer.
std::vector<std::string> odd_texts() {
  // The text with a NUL is given its length of 10, since from the bare literal it would end at
  // "nul". The last one puts a single escape between two runs of 300 plain characters, so a writer
  // that copies plain stretches whole must stop and resume correctly.
  std::vector<std::string> t = {"",
                                "plain",
                                "say \"hi\"",
                                "back\\slash \\\\ twice",
                                "slash / stays",
                                "\u00e9 \u00fc \u00f1",
                                "\u65e5\u672c\u8a9e",
                                "dog \U0001F415",
                                "\u2028 line separator \u2029",
                                "\xef\xbb\xbf byte order mark",
                                "\xf4\x8f\xbf\xbf last code point",
                                "\x7f delete",
                                std::string("nul\0inside", 10),
                                "</script><b>&amp;'",
                                std::string(300, 'x') + "\"" + std::string(300, 'y')};
  for (int c = 1; c < 0x20; ++c) t.push_back(std::string("ctl ") + static_cast<char>(c) + " end");
  return t;
}

// Byte sequences that are not UTF-8: stray continuation bytes, overlong
// forms, surrogates, past U+10FFFF, bytes that never occur, cut short.
const std::vector<std::string> kNotUtf8 = {
    "\x80", "a\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf",
    "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xfe", "\xff", "end \xe2\x82", "mid \xe2\x82" "A", "\xf0\x9f\x90",
    "ok \xc3\xa9 then \xe9"};

// Values around the points where the written form changes: both zeros, whole numbers that need
// ".0", sizes where an exponent appears, the largest doubles and the smallest subnormal, 5e-324.
const std::vector<double> kDoubles = {0.0,   -0.0,         0.1,      0.2 + 0.1, 1.0,     -1.5,  100.0,     12.5,
                                      1e15,  1e16,         1e17,     1e21,      1e22,    1e-4,  1e-5,      1e-7,
                                      123456789012345678.0,  4.35,   37.5,      DBL_MAX, -DBL_MAX, DBL_MIN, 5e-324,
                                      9007199254740993.0,    1.0 / 3, 2.5e-300};

// 9007199254740993 is 2^53 + 1, which no double holds, so an integer that passed through a double
// would come out one off.
const std::vector<int64_t> kIntegers = {0, 1, -1, 1700000000, std::numeric_limits<int64_t>::max(),
                                        std::numeric_limits<int64_t>::min(), 9007199254740993};

// Returns the library's own message for a bad text, to be compared with the writer's. If the
// library accepts the text, the marker returned matches none of its messages, and the comparison
// fails.
std::string library_failure(const std::string& s) {
  try {
    (void)json(s).dump();
  } catch (const json::exception& e) {
    return e.what();
  }
  return "<dumped>";
}

TEST(JsonWriter, WritesTextsAsTheLibraryDoes) {
  for (const auto& s : odd_texts()) {
    std::string out;
    JsonWriter w(out);
    w.text(s);
    // The library's output is the expected value, so no escape is spelled out by hand here.
    EXPECT_EQ(out, json(s).dump()) << json(s).dump();
    EXPECT_FALSE(w.not_utf8());
  }
}

TEST(JsonWriter, NotesTheFirstTextThatIsNotUtf8InTheLibrarysWords) {
  for (const auto& bad : kNotUtf8) {
    std::string out;
    JsonWriter w(out);
    // A good text first shows that the writer records nothing for it; the bad one after it is the
    // first failure.
    w.text("fine");
    w.text(bad);
    // A second bad text must not replace the failure already noted, nor may writing go wrong after
    // it.
    w.text("\xff later");
    // ASSERT, because rethrowing an empty exception pointer below is undefined behaviour.
    ASSERT_TRUE(w.not_utf8()) << library_failure(bad);
    try {
      std::rethrow_exception(w.not_utf8());
    } catch (const json::exception& e) {
      EXPECT_EQ(std::string(e.what()), library_failure(bad));
    }
  }
}

TEST(JsonWriter, WritesNumbersAsTheLibraryDoes) {
  std::vector<double> doubles = kDoubles;
  for (double d : {INFINITY, -INFINITY, NAN}) doubles.push_back(d);  // null, as dump() writes them
  // The fixed seed gives the same 20000 bit patterns on every run, so a failure can be repeated.
  std::mt19937_64 bits(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t b = bits();
    double d;
    // Copying raw bits reaches exponents of every size as well as NaN patterns, which a uniform
    // range of values would hardly touch. memcpy reads the bits as a double without breaking the
    // aliasing rules.
    std::memcpy(&d, &b, sizeof d);
    doubles.push_back(d);
  }
  for (double d : doubles) {
    std::string out;
    JsonWriter w(out);
    w.number(d);
    // ASSERT stops at the first wrong number instead of reporting thousands.
    ASSERT_EQ(out, json(d).dump());
  }
  for (int64_t v : kIntegers) {
    std::string out;
    JsonWriter w(out);
    w.integer(v);
    EXPECT_EQ(out, json(v).dump());
  }
}

// Every list command over rows of odd texts, numbers and NULLs, beside the
// text dump() gives for the records those rows make.
class ListAnswers : public FrontDesk {
 protected:
  // Inserts one row from `values` (bound as they are: text, integer, real,
  // null) and appends `record` to the list the command should answer.
  void row(const std::string& table, const std::vector<std::pair<std::string, json>>& values) {
    // Column names go into the SQL text while values are bound, so quotes, NULs and control
    // characters reach the table unchanged. Three columns give "a, b, c" and "?1, ?2, ?3".
    std::string cols, marks;
    std::vector<Value> params;
    for (const auto& [col, v] : values) {
      cols += (cols.empty() ? "" : ", ") + col;
      // The number is params.size() + 1 because this value is bound only further down, and SQLite
      // counts parameters from 1.
      marks += (marks.empty() ? "?" : ", ?") + std::to_string(params.size() + 1);
      // The order of the tests matters: what is not null, text or real is taken as an integer, so
      // a new kind of value needs its own branch before the last one.
      if (v.is_null()) params.emplace_back(nullptr);
      else if (v.is_string()) params.emplace_back(v.get<std::string>());
      else if (v.is_number_float()) params.emplace_back(v.get<double>());
      else params.emplace_back(v.get<int64_t>());
    }
    auto l = app->lock();
    l.db().run("INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")", params);
  }

  // Members keep the order in which they are passed, and dump() writes them in that order, so
  // callers must list them as the command does.
  static json record(const std::vector<std::pair<std::string, json>>& members) {
    json r = json::object();
    for (const auto& [k, v] : members) r[k] = v;
    return r;
  }

  // Returns the body as raw text. Parsing it and dumping it again would hide differences in
  // escapes, spacing or number forms.
  std::string answer(const std::string& command, const json& args) {
    Answer a = app->call(command, with(args, staff));
    EXPECT_TRUE(a.ok) << command << ": " << a.body;
    return a.body;
  }
};

TEST_F(ListAnswers, AreWhatTheLibraryWritesForTheSameRecords) {
  const auto texts = odd_texts();
  const size_t n = texts.size();
  // Indexes wrap around, so callers can add any offset to the row number.
  auto text = [&](size_t i) { return json(texts[i % n]); };
  // Every third index gives NULL, starting with 0, so optional columns hold both NULLs and texts.
  auto maybe = [&](size_t i) { return i % 3 == 0 ? json(nullptr) : text(i); };
  auto integer = [&](size_t i) { return json(kIntegers[i % kIntegers.size()]); };
  auto real = [&](size_t i) { return json(kDoubles[i % kDoubles.size()]); };
  // A REAL column keeps -0.0 as 0 (the writer's -0.0 is tested above).
  auto stored = [](json v) { return v == 0.0 ? json(0.0) : v; };

  // One expected list for each kind of record, filled in the order of insertion. The inventory
  // alone is filled later, once sorted.
  json owners = json::array(), pets = json::array(), appointments = json::array(), queue = json::array(),
       records = json::array(), invoices = json::array(), items = json::array(), inventory = json::array(),
       prescriptions = json::array();
  std::vector<std::pair<std::string, json>> stock;  // inventory by name, listed sorted
  // Two rows more than there are texts, 48 in all, so each column filled by text() holds every
  // text at least once, whatever its offset. Rows go in parents first, as foreign keys are on:
  // owner, pet, then what refers to the pet.
  for (size_t i = 0; i < n + 2; ++i) {
    std::string k = std::to_string(i);
    // Each column uses its own offset into the texts or numbers, so two columns swapped in an
    // answer would not match.
    std::vector<std::pair<std::string, json>> o = {
        {"id", "O" + k}, {"name", text(i)}, {"phone", maybe(i)}, {"created_at", integer(i)}};
    row("owners", o);
    owners.push_back(record(o));
    std::vector<std::pair<std::string, json>> p = {
        {"id", "P" + k}, {"owner_id", "O" + k}, {"name", text(i + 1)}, {"species", text(i + 2)}, {"breed", maybe(i + 1)}};
    row("pets", p);
    pets.push_back(record(p));
    std::vector<std::pair<std::string, json>> a = {{"id", "A" + k},           {"pet_id", "P" + k},
                                                   {"title", text(i + 3)},    {"start_time", integer(i)},
                                                   {"end_time", integer(i + 1)}, {"notes", maybe(i + 2)}};
    row("appointments", a);
    appointments.push_back(record(a));
    std::vector<std::pair<std::string, json>> q = {
        {"id", "Q" + k}, {"pet_id", "P" + k}, {"status", text(i + 4)}, {"joined_at", integer(i + 2)}, {"notes", maybe(i)}};
    row("clinic_queue", q);
    queue.push_back(record(q));
    std::vector<std::pair<std::string, json>> m = {{"id", "M" + k},         {"pet_id", "P" + k},
                                                   {"notes", maybe(i + 1)}, {"date_added", integer(i + 3)},
                                                   {"attachments", text(i + 5)}};
    row("medical_records", m);
    records.push_back(record(m));
    // The row holds no pet name, but the expected record below does: text(i + 1), the name given
    // to pet P<k> above.
    row("invoices", {{"id", "I" + k}, {"pet_id", "P" + k}, {"total_amount", real(i)}, {"status", text(i + 6)},
                     {"created_at", integer(i + 4)}});
    invoices.push_back(record({{"id", "I" + k}, {"pet_id", "P" + k}, {"pet_name", text(i + 1)},
                               {"total_amount", stored(real(i))}, {"status", text(i + 6)}, {"created_at", integer(i + 4)}}));
    // All items belong to I0, which the first pass has just inserted, so one call lists them all.
    std::vector<std::pair<std::string, json>> it = {
        {"id", "I0-" + k}, {"invoice_id", "I0"}, {"description", text(i + 7)}, {"amount", real(i + 1)}};
    row("invoice_items", it);
    // Index 3 is the amount. It is changed only after the insert, so the database is still given
    // the -0.0.
    it[3].second = stored(it[3].second);
    items.push_back(record(it));
    // The row number is added to the name to keep repeats apart: the empty text of rows 0 and 46
    // becomes "0" and "46", which leaves no ties in the sorted list.
    std::vector<std::pair<std::string, json>> v = {
        {"id", "V" + k}, {"name", text(i) .get<std::string>() + k}, {"item_type", text(i + 8)},
        {"stock", integer(i + 5)}, {"unit", text(i + 9)}};
    row("inventory", v);
    stock.emplace_back(v[1].second.get<std::string>(), record(v));
    // Every third prescription has no medical record; the others point to the one inserted in this
    // same pass.
    row("prescriptions", {{"id", "R" + k}, {"pet_id", "P" + k}, {"record_id", i % 3 ? json("M" + k) : json(nullptr)},
                          {"medication_name", text(i + 10)}, {"dosage", text(i + 11)}, {"frequency", text(i + 12)},
                          {"duration", text(i + 13)}, {"instructions", maybe(i + 14)}, {"created_at", integer(i + 6)}});
    prescriptions.push_back(record({{"id", "R" + k}, {"pet_id", "P" + k}, {"pet_name", text(i + 1)},
                                    {"record_id", i % 3 ? json("M" + k) : json(nullptr)},
                                    {"medication_name", text(i + 10)}, {"dosage", text(i + 11)},
                                    {"frequency", text(i + 12)}, {"duration", text(i + 13)},
                                    {"instructions", maybe(i + 14)}, {"created_at", integer(i + 6)}}));
  }
  // An invoice and a prescription whose pet row is gone list with "Unknown".
  sql("PRAGMA foreign_keys = OFF");
  row("invoices", {{"id", "I-GONE"}, {"pet_id", "P-GONE"}, {"total_amount", 1e21}, {"status", "unpaid"},
                   {"created_at", 5}});
  invoices.push_back(record({{"id", "I-GONE"}, {"pet_id", "P-GONE"}, {"pet_name", "Unknown"}, {"total_amount", 1e21},
                             {"status", "unpaid"}, {"created_at", 5}}));
  // record_id and instructions are left out of the insert and must be answered as null, not
  // dropped from the record.
  row("prescriptions", {{"id", "R-GONE"}, {"pet_id", "P-GONE"}, {"medication_name", "x"}, {"dosage", "y"},
                        {"frequency", "z"}, {"duration", "w"}, {"created_at", 6}});
  prescriptions.push_back(record({{"id", "R-GONE"}, {"pet_id", "P-GONE"}, {"pet_name", "Unknown"},
                                  {"record_id", nullptr}, {"medication_name", "x"}, {"dosage", "y"}, {"frequency", "z"},
                                  {"duration", "w"}, {"instructions", nullptr}, {"created_at", 6}}));
  sql("PRAGMA foreign_keys = ON");
  // std::string compares bytes as unsigned values, so é, whose first byte is 0xc3, sorts after
  // every ASCII letter. The command has to list names in this same byte order.
  std::sort(stock.begin(), stock.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& s : stock) inventory.push_back(s.second);

  // `expected` refers to the lists above, so they must be complete by now and must not change
  // while the cases run.
  struct Case {
    const char* command;
    json args;
    const json& expected;
  } cases[] = {
      {"get_owners", json::object(), owners},
      {"get_owners", {{"limit", 9999}, {"offset", 0}}, owners},
      {"get_owners_by_ids", {{"ownerIds", {"O0", "O1", "O2", "O3", "O4", "O5", "O6", "O7", "O8", "O9"}}}, owners},
      {"get_pets", json::object(), pets},
      {"get_pets_by_ids", {{"petIds", {"P0", "P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9"}}}, pets},
      {"get_appointments", json::object(), appointments},
      {"get_queue_items", json::object(), queue},
      {"get_medical_records", {{"limit", 9999}}, records},
      {"get_invoices", json::object(), invoices},
      {"get_invoice_items", {{"invoiceId", "I0"}}, items},
      {"get_inventory", json::object(), inventory},
      {"get_prescriptions", {{"limit", 9999}, {"offset", 0}}, prescriptions},
  };
  for (const auto& c : cases) {
    // Adds the command's name to any failure inside the loop, which would otherwise not tell the
    // cases apart.
    SCOPED_TRACE(c.command);
    std::string got = answer(c.command, c.args);
    if (c.args.contains("ownerIds") || c.args.contains("petIds")) {
      // The calls by id ask for numbers 0 to 9, which are the first ten records of the full list.
      json first_ten(c.expected.begin(), c.expected.begin() + 10);
      EXPECT_EQ(got, first_ten.dump());
    } else {
      EXPECT_EQ(got, c.expected.dump());
    }
  }
}

// A number that is not finite has no JSON form but null, which the page
// shows as 0: its row is left out, as from every spoke's snapshot, and the
// rest answers as ever (the hub's list routes answer the same lists).
TEST_F(ListAnswers, LeaveOutARowWhoseNumberIsNotFinite) {
  // 9e999 is beyond the range of a double, so SQLite reads it as infinity, and -9e999 as minus
  // infinity. The bad row is the last of the invoices but the first of the items, so a comma left
  // over on either side would show.
  sql("INSERT INTO owners VALUES ('O1', 'Ann', NULL, 1); INSERT INTO pets VALUES ('P1', 'O1', 'Rex', 'dog', NULL);"
      "INSERT INTO invoices VALUES ('I1', 'P1', 2.5, 'unpaid', 1), ('I2', 'P1', 9e999, 'unpaid', 2);"
      "INSERT INTO invoice_items VALUES ('I1-I01', 'I1', 'a', -9e999), ('I1-I02', 'I1', 'b', 2.5)");
  EXPECT_EQ(answer("get_invoices", json::object()),
            R"([{"id":"I1","pet_id":"P1","pet_name":"Rex","total_amount":2.5,"status":"unpaid","created_at":1}])");
  EXPECT_EQ(answer("get_invoice_items", {{"invoiceId", "I1"}}),
            R"([{"id":"I1-I02","invoice_id":"I1","description":"b","amount":2.5}])");
}

TEST_F(ListAnswers, FailAsBeforeOnTextThatIsNotUtf8AndOnRowsThatDoNotRead) {
  sql("INSERT INTO owners VALUES ('O1', 'Ann', NULL, 1); INSERT INTO pets VALUES ('P1', 'O1', 'Rex', 'dog', NULL)");
  {
    auto l = app->lock();
    // The stray byte 0xff is bound as a text parameter. The block around it gives the lock back
    // before the next command is called.
    l.db().run("INSERT INTO pets VALUES ('P2', 'O1', ?1, 'cat', NULL)", {std::string("Tom \xff")});
  }
  // One bad text fails the whole list; its row is not left out as one with an infinite amount is.
  EXPECT_EQ(app->err("get_pets", with({}, staff)),
            "Failed to send the answer: it holds text that is not valid UTF-8");
  // A row that cannot be read after it: the read's failure is the answer,
  // as it was when the rows were read whole before they were written out.
  sql("INSERT INTO pets VALUES ('P3', 'O1', 'Kiwi', 'bird', X'00')");
  // P2's bad text comes first in the list, but P3's blob in `breed` decides the answer. The writer
  // therefore only notes a bad text and reads on, and the note counts only if every row could be
  // read.
  EXPECT_EQ(app->err("get_pets", with({}, staff)),
            "Failed to parse row: Invalid column type Blob at index: 4, name: breed");
  // With a limit of 1 neither bad row is read, so the same table answers normally.
  EXPECT_EQ(app->ok("get_pets", with({{"limit", 1}}, staff)).dump(),
            R"([{"id":"P1","owner_id":"O1","name":"Rex","species":"dog","breed":null}])");
}

}  // namespace
}  // namespace kestrova::test
