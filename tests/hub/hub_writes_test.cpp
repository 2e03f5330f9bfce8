// The hub's write routes for medical records and their files, accounts,
// invoices, stock and prescriptions, against the real binary in hub mode:
// statuses, the rows and audit rows they leave, and nothing on refusal.
#include <gtest/gtest.h>

#include <fstream>

#include "core/base64.h"
#include "core/password.h"
#include "hub_client.h"

using namespace kestrova;
using namespace kestrova::test;
using njson = nlohmann::json;

namespace {

// A user of each role, one whose role differs only in case, a pet for each
// test group and stock to draw on.
const char* kFixture = R"SQL(
DELETE FROM audit_logs;
INSERT INTO users (id, username, hashed_pw, role, created_at, password_changed) VALUES
  ('U-VET', 'vet1', 'HASH', 'vet', 1, 1), ('U-STAFF', 'staff1', 'HASH', 'staff', 1, 1),
  ('U-CASE', 'case1', 'HASH', 'Admin', 1, 1), ('U-GONE2', 'gone', 'HASH', 'vet', 1, 1);
INSERT INTO owners VALUES ('O1', 'Ann Lee', NULL, 100);
INSERT INTO pets VALUES ('P1', 'O1', 'Rex', 'dog', NULL), ('P2', 'O1', 'Tom', 'cat', NULL);
INSERT INTO medical_records VALUES ('M1', 'P1', 'old', 600, '[]'), ('M2', 'P1', NULL, 600, '[]'),
  ('MDEL', 'P1', NULL, 600, '[{"date_added":1,"id":"x","name":"a.txt"}]'), ('MATT', 'P1', NULL, 600, '[]'),
  ('MBAD', 'P1', NULL, 600, 'not a list');
INSERT INTO prescriptions VALUES ('RX1', 'P1', 'MDEL', 'Amox', '5mg', 'daily', '7 days', NULL, 800),
  ('RX2', 'P1', 'MDEL', 'Amox', '5mg', 'daily', '7 days', NULL, 800);
INSERT INTO inventory VALUES ('V1', 'Amoxicillin', 'medication', 10, 'tablets'),
  ('V2', 'Rabies', 'vaccine', 3, 'doses'), ('V3', 'Gauze', 'supply', 5, 'rolls'),
  ('V4', 'Saline', 'supply', 10, 'bags'), ('V5', 'Tape', 'supply', 5, 'rolls'),
  ('V6', 'Zinc', 'supply', 4, 'tubes');
)SQL";

// One hub process, folder and database serve the whole suite, so a change made by one test is
// still there for the next. Tests keep apart by using different fixture rows, such as V5 in one
// and V6 in another, and by comparing audit rows against a count taken at their own start. A new
// test that touches existing rows must leave alone the stock and lists that other tests spell out.
class HubWrites : public ::testing::Test {
 protected:
  // The order matters: the port is chosen before the folder that is prepared for it, and the rows
  // are inserted before the process starts, so the hub starts with its fixture data already in the
  // file.
  static void SetUpTestSuite() {
    tmp = new TempDir;
    port = free_port();
    data = new fs::path(prepare_hub_folder(tmp->path, port));
    Db::open(*data / "kestrova.db").exec(kFixture);
    hub = new HubProcess(tmp->path);
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  static void TearDownTestSuite() {
    // The hub goes first, while the folder it was started on still exists; the TempDir goes last.
    delete hub;
    delete data;
    delete tmp;
  }

  // What a request came back with. When the body does not open as an envelope it is kept as
  // received, so a failing check can still print it.
  struct Answer {
    long status;
    std::string body;  // opened when sealed
  };
  // The usual way in: seals the plain JSON and passes it to send(). Tests that need a body which
  // is not an envelope use send() directly.
  static Answer call(const std::string& method, const std::string& target, const std::string& plain) {
    return send(method, target, seal(plain));
  }
  static Answer send(const std::string& method, const std::string& target, const std::string& raw) {
    auto r = http_request(method, base + target, raw, {"Content-Type: application/json"});
    // An empty body is not handed to open_envelope and stays "", which the role test relies on
    // when it compares refusals with an empty string.
    auto opened = r.body.empty() ? std::nullopt : open_envelope(r.body);
    return {r.status, opened ? *opened : r.body};
  }

  // Opens a new handle on the hub's file at each call, beside the running process, so a check
  // reads what the hub has written there and not what it answered.
  static Db db() { return Db::open(*data / "kestrova.db"); }
  // For queries that yield one row with a number in its first column, such as COUNT(*) or the
  // stock of an item that exists. The handle is declared before the statement, so the statement is
  // destroyed first.
  static int64_t count(const std::string& sql) {
    Db d = db();
    Stmt st(d, sql);
    st.first_row();
    return st.int64(0);
  }
  static std::string text(const std::string& sql) {
    Db d = db();
    Stmt st(d, sql);
    st.first_row();
    // A SQL NULL comes back as the word NULL, which lets a test tell a cleared column from an
    // empty string. A column that really holds the text "NULL" would look the same.
    return st.is_null(0) ? "NULL" : st.text(0);
  }
  // Taken before a request, this number serves two checks: equality afterwards proves that nothing
  // was audited, and audit_since() uses it as the number of rows to skip.
  static int64_t audit_count() { return count("SELECT COUNT(*) FROM audit_logs"); }
  // The audit rows appended since `before`, as "user action target details".
  static std::vector<std::string> audit_since(int64_t before) {
    Db d = db();
    // SQLite accepts OFFSET only after a LIMIT, and a negative limit means no limit. The offset
    // counts rows and not ids, so it points at the right row as long as no audit row is deleted in
    // between.
    Stmt st(d, "SELECT user_id, action, target_id, details FROM audit_logs ORDER BY id LIMIT -1 OFFSET ?1");
    st.bind(1, before);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0) + " " + st.text(1) + " " + st.text(2) + " " + st.text(3));
    return out;
  }
  // The id is pasted into the SQL text, so pass plain literals without quotes. The item must
  // exist, as there is no row to read otherwise.
  static int64_t stock(const std::string& id) { return count("SELECT stock FROM inventory WHERE id = '" + id + "'"); }

  // Pointers, because the objects are made in SetUpTestSuite and must be destroyed in a chosen
  // order in TearDownTestSuite, not whenever static objects are torn down.
  static inline TempDir* tmp = nullptr;
  static inline fs::path* data = nullptr;
  static inline HubProcess* hub = nullptr;
  static inline uint16_t port = 0;
  static inline std::string base;
};

// Builds the JSON body naming the acting user. by("U-VET", R"("notes":null)") gives
// {"user_id":"U-VET","notes":null}, while by("U-VET") gives {"user_id":"U-VET"} with no stray
// comma. Members are inserted as raw JSON text, so a test can send wrong types or numbers at the
// edge of a range.
std::string by(const std::string& user, const std::string& members = "") {
  return R"({"user_id":")" + user + "\"" + (members.empty() ? "" : "," + members) + "}";
}

// Every route with a role list, each with a body that gets past the check
// only to meet an unknown id or a refused amount: an admitted user gets
// that refusal, a refused one 403, and neither writes anything.
TEST_F(HubWrites, RoleListsAdmitOnlyTheirRolesExactly) {
  // A row holds the request, the roles let through and the status such a user meets after the role
  // check. That status must differ from 403, or the two outcomes could not be told apart.
  struct Route {
    std::string method, target, members;
    std::set<std::string> roles;
    long admitted;
  } routes[] = {
      {"POST", "/medical_records", R"("pet_id":"P1","date_added":1,"administered_items":[["NOPE",1]])", {"vet", "admin"}, 404},
      {"PATCH", "/medical_records/NOPE", R"("notes":"x")", {"admin", "vet"}, 404},
      {"DELETE", "/medical_records/NOPE", "", {"admin"}, 404},
      {"DELETE", "/medical_records/NOPE/attachments/a.txt", "", {"admin", "vet"}, 404},
      {"POST", "/users", R"("username":"admin","password_clear":"x","role":"vet")", {"admin"}, 409},
      {"PATCH", "/users/NOPE/role", R"("role":"vet")", {"admin"}, 404},
      {"PATCH", "/users/NOPE/reset-password", R"("temporary_password":"Temp1234")", {"admin"}, 404},
      {"DELETE", "/users/NOPE", "", {"admin"}, 404},
      {"POST", "/invoices", R"("pet_id":"P1","items":[["Exam",-1]])", {"vet", "admin", "staff"}, 400},
      {"PATCH", "/invoices/NOPE/pay", "", {"admin", "staff"}, 404},
      {"PATCH", "/inventory/NOPE", R"("change":1)", {"admin", "vet"}, 404},
      {"POST", "/prescriptions",
       R"("pet_id":"P1","medication_name":"A","dosage":"1","frequency":"1","duration":"1","inventory_item_id":"NOPE","quantity":1)",
       {"vet", "admin"}, 404},
  };
  struct Actor {
    std::string id, role;
  } actors[] = {{"U-000001", "admin"}, {"U-VET", "vet"}, {"U-STAFF", "staff"}, {"U-CASE", "Admin"}, {"U-NOBODY", ""}};
  int64_t audits = audit_count();
  for (const auto& r : routes)
    for (const auto& a : actors) {
      // The set compares whole strings, so U-CASE with "Admin" is expected to get 403 wherever
      // "admin" is admitted. U-NOBODY has the empty role, which no list contains, and so gets 403
      // on each route. Twelve routes and five actors make 60 requests.
      long expected = r.roles.count(a.role) ? r.admitted : 403;
      auto answer = call(r.method, r.target, by(a.id, r.members));
      EXPECT_EQ(answer.status, expected) << r.method << " " << r.target << " as " << a.id;
      EXPECT_EQ(answer.body, "") << r.method << " " << r.target << " as " << a.id;
    }
  EXPECT_EQ(audit_count(), audits);
  // Five is U-000001 plus the four users of kFixture. The number holds because this test is
  // defined before UserAccounts, which creates two accounts and deletes one; googletest runs tests
  // in definition order unless told to shuffle.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 5);
}

// The cases run in order on the same two items, so each expected stock builds on the cases before
// it. V3 goes from 5 to 3 and then to 0, V4 from 10 to 9, and the refused requests in between
// leave both where they were.
TEST_F(HubWrites, MedicalRecordCreationDeductsItsItemsAllOrNothing) {
  // Shared members without an id, so a case that needs a fixed one adds it. MR-A is sent twice to
  // show that a repeated create is refused before or without a second deduction.
  const std::string record = R"("pet_id":"P2","date_added":1234,"notes":"visit")";
  struct Case {
    std::string name, members;
    long status;
    // Stock after the case, not the amount taken. In "item listed twice beyond its stock" V3 holds
    // 3 and each line asks for 2: the first would fit alone, the sum of 4 does not, and the 3 must
    // remain. In "third item of quantity 0" the two valid lines before the bad one must not be
    // deducted either.
    int64_t v3_after, v4_after;
  } cases[] = {
      {"two items", record + R"(,"id":"MR-A","administered_items":[["V3",2],["V4",1]])", 200, 3, 9},
      {"the same create again", record + R"(,"id":"MR-A","administered_items":[["V3",2],["V4",1]])", 409, 3, 9},
      {"third item of quantity 0", record + R"(,"administered_items":[["V3",1],["V4",1],["V4",0]])", 400, 3, 9},
      {"unknown item", record + R"(,"administered_items":[["V3",1],["NOPE",1]])", 404, 3, 9},
      {"item listed twice beyond its stock", record + R"(,"administered_items":[["V3",2],["V3",2]])", 409, 3, 9},
      {"unknown pet", R"("pet_id":"NOPE","date_added":1,"administered_items":[["V3",1]])", 409, 3, 9},
      {"quantity equal to the stock", record + R"(,"id":"","administered_items":[["V3",3]])", 200, 0, 9},
      {"a pair of three", record + R"(,"administered_items":[["V4",1,2]])", 400, 0, 9},
      {"a fractional quantity", record + R"(,"administered_items":[["V4",1.5]])", 422, 0, 9},
      {"a number for the item", record + R"(,"administered_items":[[4,1]])", 422, 0, 9},
      {"no date", R"("pet_id":"P2","administered_items":[])", 422, 0, 9},
  };
  for (const auto& c : cases) {
    int64_t audits = audit_count(), records = count("SELECT COUNT(*) FROM medical_records");
    auto a = call("POST", "/medical_records", by("U-VET", c.members));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(stock("V3"), c.v3_after) << c.name;
    EXPECT_EQ(stock("V4"), c.v4_after) << c.name;
    // A refusal must leave no trace beyond the stock: the record count and the audit count are
    // those taken just before this request, so a half-finished transaction would show up under the
    // name of its case.
    if (c.status != 200) {
      EXPECT_EQ(audit_count(), audits) << c.name;
      EXPECT_EQ(count("SELECT COUNT(*) FROM medical_records"), records) << c.name;
    }
  }
  // Reads the record of the first case. SQLite's || turns the number into text, so three columns
  // fit one comparison, and a new record starts with the empty list "[]" for its attachments.
  EXPECT_EQ(text("SELECT notes || ' ' || date_added || ' ' || attachments FROM medical_records WHERE id = 'MR-A'"),
            "visit 1234 []");
}

TEST_F(HubWrites, MedicalRecordCreationAnswersItsIdAndAuditsEachDeduction) {
  int64_t audits = audit_count();
  auto a = call("POST", "/medical_records",
                by("U-000001", R"("pet_id":"P2","date_added":5,"notes":null,"administered_items":[["V5",2]])"));
  ASSERT_EQ(a.status, 200);
  // rfind with position 0 can match only at the start, so this tests the prefix. With the 11
  // characters checked next, eight follow "KD-". The id is generated because the request gave
  // none.
  EXPECT_EQ(a.body.rfind("KD-", 0), 0u) << a.body;
  EXPECT_EQ(a.body.size(), 11u);
  // The extra parentheses keep the commas of the braced list from being read as macro arguments.
  // The order is part of the check: the deduction is audited before the record it belongs to, and
  // the deduction names the item while the creation names the record.
  EXPECT_EQ(audit_since(audits), (std::vector<std::string>{
                                     "U-000001 deduct_stock V5 Deducted 2 units of Tape for medical record",
                                     "U-000001 create_medical_record " + a.body + " Created medical record for pet: P2",
                                 }));
  EXPECT_EQ(text("SELECT notes FROM medical_records WHERE id = '" + a.body + "'"), "NULL");
}

TEST_F(HubWrites, RecordNotesAndDeletion) {
  int64_t audits = audit_count();
  // The fixture only lists a.txt in MDEL's attachments, so the file itself is made here, at
  // attachments, then the record id, then the file name. The temporary stream closes at the end of
  // its statement, so the byte is on disk before the first request.
  fs::create_directories(*data / "attachments" / "MDEL");
  std::ofstream(*data / "attachments" / "MDEL" / "a.txt") << "x";

  // An explicit null is a valid value here and clears the notes. M1 goes from 'old' to NULL, and
  // M2 the other way, from NULL to 'new'.
  EXPECT_EQ(call("PATCH", "/medical_records/M1", by("U-VET", R"("notes":null)")).status, 200);
  // COALESCE is needed because joining NULL to text with || gives NULL for the whole expression.
  // Reading pet and date along with the notes shows that the update left them alone.
  EXPECT_EQ(text("SELECT COALESCE(notes, 'NULL') || ' ' || pet_id || ' ' || date_added FROM medical_records WHERE id = 'M1'"),
            "NULL P1 600");
  EXPECT_EQ(call("PATCH", "/medical_records/M2", by("U-VET", R"("notes":"new")")).status, 200);
  EXPECT_EQ(text("SELECT notes FROM medical_records WHERE id = 'M2'"), "new");
  EXPECT_EQ(call("DELETE", "/medical_records/MDEL", by("U-000001")).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM medical_records WHERE id = 'MDEL'"), 0);
  // Prescriptions outlive the record they were written for: both rows remain and lose their link,
  // so a count of 2 rules out a cascading delete as well as a dangling reference.
  EXPECT_EQ(count("SELECT COUNT(*) FROM prescriptions WHERE id IN ('RX1', 'RX2') AND record_id IS NULL"), 2);
  // The file stays on disk (backups hold no files); reading it is refused.
  EXPECT_TRUE(fs::exists(*data / "attachments" / "MDEL" / "a.txt"));
  EXPECT_EQ(call("GET", "/medical_records/MDEL/attachments/a.txt", "{}").status, 404);
  // A repeated delete finds no record and gets 404, and it adds no audit row: the list below ends
  // with the first deletion.
  EXPECT_EQ(call("DELETE", "/medical_records/MDEL", by("U-000001")).status, 404);
  EXPECT_EQ(audit_since(audits), (std::vector<std::string>{
                                     "U-VET update_medical_record M1 Updated medical record notes",
                                     "U-VET update_medical_record M2 Updated medical record notes",
                                     "U-000001 delete_medical_record MDEL Deleted medical record",
                                 }));
}

// MATT starts with an empty list and collects files through the test, so the steps depend on their
// order. Names are checked in the database, content through the read route and presence on disk,
// because the three could drift apart.
TEST_F(HubWrites, AttachmentsUploadReadAndDelete) {
  // The name goes through njson so that it is quoted and escaped properly. The body carries no
  // user_id, unlike those made with by(), since this route takes an upload without one.
  auto upload = [](const std::string& record, const std::string& name, const std::string& bytes) {
    return call("POST", "/medical_records/" + record + "/attachments",
                R"({"filename":)" + njson(name).dump() + R"(,"content_base64":")" + base64_encode(bytes) + "\"}");
  };
  // The listed names in stored order, read afresh from the database at each call. Text that is not
  // valid JSON would make the parse throw and fail the test.
  auto names = [] {
    std::vector<std::string> out;
    for (const auto& e : njson::parse(text("SELECT attachments FROM medical_records WHERE id = 'MATT'"))) out.push_back(e["name"]);
    return out;
  };
  fs::path dir = *data / "attachments" / "MATT";
  int64_t audits = audit_count();

  auto first = upload("MATT", "xray.txt", "first");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "xray.txt");
  // Another file under a listed name replaces its content; the list stays.
  EXPECT_EQ(upload("MATT", "xray.txt", "second").body, "xray.txt");
  // The same upload sent again changes nothing.
  EXPECT_EQ(upload("MATT", "xray.txt", "second").body, "xray.txt");
  // Three uploads of one name left one entry. A differing name such as "xray (2).txt" gets its
  // own.
  EXPECT_EQ(names(), (std::vector<std::string>{"xray.txt"}));
  EXPECT_EQ(upload("MATT", "xray (2).txt", "third").body, "xray (2).txt");
  auto entry = njson::parse(text("SELECT attachments FROM medical_records WHERE id = 'MATT'"))[0];
  // nlohmann's json keeps object keys sorted, so after parsing and dumping, date_added comes
  // before id and name whatever the stored order was. The 14 characters are the brace, the quoted
  // key and the colon.
  EXPECT_EQ(entry.dump().substr(0, 14), R"({"date_added":)");
  EXPECT_EQ(entry["id"].get<std::string>().size(), 36u);

  // The space is sent as %20, and the answer must name the file with a real space. The body is
  // compared as text, so the order of filename and then content_base64 is checked too.
  auto read = call("GET", "/medical_records/MATT/attachments/xray%20(2).txt", "{}");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, R"({"filename":"xray (2).txt","content_base64":")" + base64_encode("third") + "\"}");
  EXPECT_EQ(call("GET", "/medical_records/MATT/attachments/xray.txt", "{}").body,
            R"({"filename":"xray.txt","content_base64":")" + base64_encode("second") + "\"}");
  // An empty file is accepted and reads back as an empty string. That is a different case from
  // content left out, which gets 422 below.
  EXPECT_EQ(upload("MATT", "empty.bin", "").status, 200);
  EXPECT_EQ(call("GET", "/medical_records/MATT/attachments/empty.bin", "{}").body,
            R"({"filename":"empty.bin","content_base64":""})");
  EXPECT_EQ(audit_count(), audits);  // uploads name no user

  // Most rows break one thing in an otherwise valid request. "YQ==" is the letter a, and "YQ"
  // fails for lack of padding. In the raw string, \n is a JSON escape, so the JSON is valid and
  // the line break appears in the Base64 after parsing. %2E%2E and %2F decode to two dots and a
  // slash. The last row breaks two rules and expects 400, not 403, so the name is checked before
  // the user.
  struct Refused {
    std::string name, method, target, plain;
    long status;
  } refused[] = {
      {"bad Base64", "POST", "/medical_records/MATT/attachments", R"({"filename":"b.txt","content_base64":"YQ"})", 400},
      {"Base64 with a line break", "POST", "/medical_records/MATT/attachments",
       R"({"filename":"b.txt","content_base64":"YWJj\nZGVm"})", 400},
      {"a slash after decoding", "POST", "/medical_records/MATT/attachments",
       R"({"filename":"a/b.txt","content_base64":"YQ=="})", 400},
      {"dots in the record id", "POST", "/medical_records/..%2F..%2Fx/attachments",
       R"({"filename":"b.txt","content_base64":"YQ=="})", 400},
      {"an encoded dot-dot name", "GET", "/medical_records/MATT/attachments/%2E%2E", "{}", 400},
      {"an encoded slash in a read", "GET", "/medical_records/MATT/attachments/..%2Fkestrova.db", "{}", 400},
      {"a control character", "GET", "/medical_records/MATT/attachments/a%01b", "{}", 400},
      {"an unknown record", "POST", "/medical_records/NOPE/attachments", R"({"filename":"b.txt","content_base64":"YQ=="})", 404},
      {"a list that is no list", "POST", "/medical_records/MBAD/attachments",
       R"({"filename":"b.txt","content_base64":"YQ=="})", 409},
      {"content missing", "POST", "/medical_records/MATT/attachments", R"({"filename":"b.txt"})", 422},
      {"content as a number", "POST", "/medical_records/MATT/attachments", R"({"filename":"b.txt","content_base64":5})", 422},
      {"a name twice", "POST", "/medical_records/MATT/attachments",
       R"({"filename":"b.txt","filename":"c.txt","content_base64":"YQ=="})", 422},
      {"not JSON", "POST", "/medical_records/MATT/attachments", R"({"filename":)", 400},
      {"a missing file", "GET", "/medical_records/MATT/attachments/none.txt", "{}", 404},
      {"a deleted name", "DELETE", "/medical_records/MATT/attachments/none.txt", by("U-VET"), 404},
      {"a bad name with an unknown user", "DELETE", "/medical_records/MATT/attachments/%2E%2E", by("U-NOBODY"), 400},
  };
  for (const auto& c : refused) {
    auto a = call(c.method, c.target, c.plain);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  // Looks for what a refused upload could leave on disk: no folder for an unknown record, no file
  // beside an unreadable list, and no b.txt from the bad requests sent to MATT.
  EXPECT_FALSE(fs::exists(*data / "attachments" / "NOPE"));
  EXPECT_FALSE(fs::exists(*data / "attachments" / "MBAD" / "b.txt"));
  EXPECT_FALSE(fs::exists(dir / "b.txt"));
  // The refusals changed nothing in the list, which still has the three names in the order they
  // were first uploaded.
  EXPECT_EQ(names(), (std::vector<std::string>{"xray.txt", "xray (2).txt", "empty.bin"}));

  // A delete must take away both the file and its entry and leave its neighbours. It does name a
  // user, and its audit row is the only one since the start of the test, as neither the uploads
  // nor the refusals wrote any.
  auto del = call("DELETE", "/medical_records/MATT/attachments/xray.txt", by("U-VET"));
  EXPECT_EQ(del.status, 200);
  EXPECT_FALSE(fs::exists(dir / "xray.txt"));
  EXPECT_TRUE(fs::exists(dir / "xray (2).txt"));
  EXPECT_EQ(names(), (std::vector<std::string>{"xray (2).txt", "empty.bin"}));
  EXPECT_EQ(audit_since(audits), (std::vector<std::string>{"U-VET delete_attachment MATT Deleted attachment: xray.txt"}));
  EXPECT_EQ(call("GET", "/medical_records/MATT/attachments/xray.txt", "{}").status, 404);

  // A list from an older release naming one file twice: the file stays
  // while an entry names it.
  db().exec(R"(UPDATE medical_records SET attachments = '[{"id":"a","name":"empty.bin"},{"id":"b","name":"empty.bin"}]' WHERE id = 'MATT')");
  // Each delete takes one entry. The first leaves entry b, which still names the file, so the file
  // stays; the second removes the last mention, and the file goes with it.
  EXPECT_EQ(call("DELETE", "/medical_records/MATT/attachments/empty.bin", by("U-VET")).status, 200);
  EXPECT_TRUE(fs::exists(dir / "empty.bin"));
  EXPECT_EQ(call("DELETE", "/medical_records/MATT/attachments/empty.bin", by("U-VET")).status, 200);
  EXPECT_FALSE(fs::exists(dir / "empty.bin"));
}

// Only the upload takes bodies over the common limit, up to its own cap.
TEST_F(HubWrites, UploadCapsAreTheRoutesOwn) {
  // Three MiB become exactly 4 MiB in Base64, since 3 bytes give 4 characters. That size passes on
  // the upload route and gets 413 on /owners/by-ids. The last request is one byte over 72 MiB and
  // goes through send() unsealed, because its size alone must decide the answer.
  std::string three_mib(3 * 1024 * 1024, 'z');
  std::string big = R"({"filename":"big.bin","content_base64":")" + base64_encode(three_mib) + "\"}";
  EXPECT_EQ(call("POST", "/medical_records/MATT/attachments", big).status, 200);
  // The file holds the decoded bytes, 3145728 of them, and not the longer Base64 text.
  EXPECT_EQ(fs::file_size(*data / "attachments" / "MATT" / "big.bin"), three_mib.size());
  EXPECT_EQ(call("POST", "/owners/by-ids", big).status, 413);
  // Over the upload's cap: refused before anything is opened.
  EXPECT_EQ(send("POST", "/medical_records/MATT/attachments", std::string(72 * 1024 * 1024 + 1, 'a')).status, 413);
}

// Follows one generated account, kept in `id`, from creation through a lockout and a reset to a
// login. The case table in between works on U-GIVEN, U-GONE2 and the admin's own account.
TEST_F(HubWrites, UserAccounts) {
  int64_t audits = audit_count();
  auto created = call("POST", "/users", by("U-000001", R"("username":"newvet","password_clear":"weak","role":"vet")"));
  ASSERT_EQ(created.status, 200);
  std::string id = created.body;
  // A new account starts with password_changed at 0, no failed attempts and no lockout. The
  // password "weak" is accepted, so this route sets no strength rule that would stop it.
  EXPECT_EQ(text("SELECT role || ' ' || password_changed || ' ' || failed_attempts || ' ' || lockout_until FROM users "
                 "WHERE id = '" + id + "'"),
            "vet 0 0 0");
  // The stored value is checked with verify_password and not compared as text, so the test does
  // not depend on the format of the hash.
  EXPECT_TRUE(verify_password("weak", text("SELECT hashed_pw FROM users WHERE id = '" + id + "'")));

  // The rows build on each other: U-GIVEN must be created before its id can be refused, even with
  // a new username, and before its role can change. Demoting U-000001 gives 409 although U-CASE
  // exists, so the role "Admin" does not count as an admin.
  struct Case {
    std::string name, method, target, members;
    long status;
  } cases[] = {
      {"a given id", "POST", "/users", R"("id":"U-GIVEN","username":"given","password_clear":"p","role":"staff")", 200},
      {"the same create again", "POST", "/users", R"("id":"U-GIVEN","username":"given2","password_clear":"p","role":"staff")", 409},
      {"a taken name", "POST", "/users", R"("username":"newvet","password_clear":"p","role":"staff")", 409},
      {"any role text", "PATCH", "/users/U-GIVEN/role", R"("role":"Chief")", 200},
      {"the last admin demoted", "PATCH", "/users/U-000001/role", R"("role":"vet")", 409},
      {"one's own account", "DELETE", "/users/U-000001", "", 400},
      {"another account", "DELETE", "/users/U-GONE2", "", 200},
      {"a missing password", "PATCH", "/users/U-GIVEN/reset-password", "", 422},
  };
  for (const auto& c : cases) {
    std::string plain = c.members.rfind(R"("user_id")", 0) == 0 ? "{" + c.members + "}" : by("U-000001", c.members);
    auto a = call(c.method, c.target, plain);
    EXPECT_EQ(a.status, c.status) << c.name;
  }
  // Reads the rows behind the statuses: "Chief" is stored as sent, and the refused demotion left
  // the admin's role as it was.
  EXPECT_EQ(text("SELECT role FROM users WHERE id = 'U-GIVEN'"), "Chief");
  EXPECT_EQ(text("SELECT role FROM users WHERE id = 'U-000001'"), "admin");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = 'U-GONE2'"), 0);

  // A reset ends a lockout, and the new password is the one that works.
  Db(db()).run("UPDATE users SET failed_attempts = 7, lockout_until = 9999999999, password_changed = 1 WHERE id = ?1", {id});
  EXPECT_EQ(call("PATCH", "/users/" + id + "/reset-password", by("U-000001", R"("temporary_password":"Temp1pass")")).status,
            200);
  // The row was set to 1, 7 and 9999999999 just before, so three zeros can only come from the
  // reset. password_changed returns to 0, as on a new account.
  EXPECT_EQ(text("SELECT password_changed || ' ' || failed_attempts || ' ' || lockout_until FROM users WHERE id = '" + id + "'"),
            "0 0 0");
  EXPECT_TRUE(verify_password("Temp1pass", text("SELECT hashed_pw FROM users WHERE id = '" + id + "'")));

  // Five successful changes, five rows in request order. The refused cases in the table leave
  // none, and the role change and both creations record the value that was set.
  EXPECT_EQ(audit_since(audits), (std::vector<std::string>{
                                     "U-000001 admin_create_user " + id + " Created user: newvet",
                                     "U-000001 admin_create_user U-GIVEN Created user: given",
                                     "U-000001 admin_update_user_role U-GIVEN Updated user role to: Chief",
                                     "U-000001 admin_delete_user U-GONE2 Deleted user account",
                                     "U-000001 admin_reset_user_password " + id + " Reset user password",
                                 }));
  // Closes the loop through the hub's own login: the account that was locked out gets in with the
  // temporary password and is answered with the same id.
  EXPECT_EQ(hub->command("login_user", R"({"username":"newvet","password":"Temp1pass"})")["id"], id);
}

TEST_F(HubWrites, InvoicesAndTheirItems) {
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += std::string(i > 1 ? "," : "") + R"(["Line )" + std::to_string(i) + R"(",1])";
  int64_t audits = audit_count();
  auto a = call("POST", "/invoices", by("U-STAFF", R"("id":"INV-1","pet_id":"P2","items":[)" + twelve + "]"));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "INV-1");
  auto items = njson::parse(call("GET", "/invoices/INV-1/items", "{}").body);
  ASSERT_EQ(items.size(), 12u);
  // Item ids are the invoice id plus a number padded to two digits. The padding keeps text order
  // equal to item order here: without it, I10 would sort before I2.
  EXPECT_EQ(items[0]["id"], "INV-1-I01");
  EXPECT_EQ(items[11]["id"], "INV-1-I12");
  // The amount was sent as the integer 1 and comes back as 1.0, so amounts are handled as
  // floating-point numbers.
  EXPECT_EQ(items[11].dump(), R"({"amount":1.0,"description":"Line 12","id":"INV-1-I12","invoice_id":"INV-1"})");

  // Chosen because 0.1 + 0.2 is not exactly 0.3 in binary floating point. The total is kept
  // unrounded as 0.30000000000000004, while the audit text below rounds it to $0.30.
  auto b = call("POST", "/invoices", by("U-VET", R"("pet_id":"P2","items":[["A",0.1],["B",0.2]])"));
  ASSERT_EQ(b.status, 200);
  auto listed = njson::parse(call("GET", "/invoices?search=" + b.body, "{}").body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["total_amount"].dump(), "0.30000000000000004");
  EXPECT_EQ(listed[0]["status"], "unpaid");
  EXPECT_EQ(call("PATCH", "/invoices/" + b.body + "/pay", by("U-STAFF")).status, 200);
  EXPECT_EQ(text("SELECT status FROM invoices WHERE id = '" + b.body + "'"), "paid");
  EXPECT_EQ(audit_since(audits), (std::vector<std::string>{
                                     "U-STAFF create_invoice INV-1 Created invoice of total $12.00 for pet P2",
                                     "U-VET create_invoice " + b.body + " Created invoice of total $0.30 for pet P2",
                                     "U-STAFF pay_invoice " + b.body + " Marked invoice " + b.body + " as paid",
                                 }));

  // The bad amount stands third, so two valid lines come before it and must not be kept. 1e308 is
  // a valid double, but twice that passes the largest one, about 1.8e308, and the total becomes
  // infinite. An item with one entry gets 422 and one with three gets 400, so the two are refused
  // for different reasons.
  struct Case {
    std::string name, members;
    long status;
  } refused[] = {
      {"the same create again", R"("id":"INV-1","pet_id":"P2","items":[])", 409},
      {"a third amount below zero", R"("pet_id":"P2","items":[["A",1],["B",2],["C",-0.01]])", 400},
      {"a total past the largest number", R"("pet_id":"P2","items":[["A",1e308],["B",1e308]])", 400},
      {"an unknown pet", R"("pet_id":"NOPE","items":[["A",1]])", 409},
      {"an item of one entry", R"("pet_id":"P2","items":[["A"]])", 422},
      {"an item as an object", R"("pet_id":"P2","items":[{"A":1}])", 422},
      {"an item of three entries", R"("pet_id":"P2","items":[["A",1,2]])", 400},
      {"an amount as text", R"("pet_id":"P2","items":[["A","1"]])", 422},
  };
  // Counted after the two invoices above were stored, so the comparisons after the loop cover the
  // refused requests alone.
  int64_t invoices = count("SELECT COUNT(*) FROM invoices"), lines = count("SELECT COUNT(*) FROM invoice_items");
  audits = audit_count();
  for (const auto& c : refused) EXPECT_EQ(call("POST", "/invoices", by("U-VET", c.members)).status, c.status) << c.name;
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), invoices);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_items"), lines);
  EXPECT_EQ(audit_count(), audits);
}

TEST_F(HubWrites, StockAdjustmentsAddUpAndStayInRange) {
  struct Case {
    std::string item;
    // Kept as text and inserted into the JSON as it stands, so the limits of a 64-bit integer are
    // sent digit for digit.
    std::string change;
    long status;
    // V1 runs 10, 13, 11, 11, 0, and one more unit down is refused. For V2, 3 plus the largest
    // 64-bit integer would overflow, while 3 plus the smallest one fits but is far below zero;
    // both get 400 and leave 3.
    int64_t after;
  } cases[] = {
      {"V1", "3", 200, 13},  {"V1", "-2", 200, 11}, {"V1", "0", 200, 11},
      {"V1", "-11", 200, 0}, {"V1", "-1", 400, 0},  {"V2", "9223372036854775807", 400, 3},
      {"V2", "-9223372036854775808", 400, 3},
  };
  int64_t audits = audit_count();
  for (const auto& c : cases) {
    auto a = call("PATCH", "/inventory/" + c.item, by("U-VET", R"("change":)" + c.change));
    EXPECT_EQ(a.status, c.status) << c.item << " " << c.change;
    EXPECT_EQ(stock(c.item), c.after) << c.item << " " << c.change;
  }
  EXPECT_EQ(call("PATCH", "/inventory/V1", by("U-VET", R"("change":1.5)")).status, 422);
  // A change of 0 is accepted and audited like the others, which makes four rows. The three
  // refusals and the fractional change, stopped with 422, add none.
  EXPECT_EQ(audit_since(audits), (std::vector<std::string>{
                                     "U-VET update_inventory V1 Adjusted stock of Amoxicillin by 3 (from 10 to 13)",
                                     "U-VET update_inventory V1 Adjusted stock of Amoxicillin by -2 (from 13 to 11)",
                                     "U-VET update_inventory V1 Adjusted stock of Amoxicillin by 0 (from 11 to 11)",
                                     "U-VET update_inventory V1 Adjusted stock of Amoxicillin by -11 (from 11 to 0)",
                                 }));
}

TEST_F(HubWrites, PrescriptionsWithTheirStockInOneTransaction) {
  // Shared members of a valid prescription without id, item or quantity. The cases that expect 200
  // keep the name "Zinc paste", since the audit check in the loop spells it out.
  const std::string rx = R"("pet_id":"P2","medication_name":"Zinc paste","dosage":"1","frequency":"daily","duration":"5")";
  struct Case {
    std::string name, members;
    long status;
    // Stock of V6 after the case, counted on from 4. It stays at 4 through the first seven rows,
    // RX-G takes 1, the refusals keep 3, and the whole stock then goes to 0. The unknown pet comes
    // with a valid item and quantity, so an early deduction would show as 2.
    int64_t v6_after;
  } cases[] = {
      // A peer's prescription as its route takes it: the desk's own checks
      // (a duration in whole days, a linked quantity of at least 1) are the
      // desk's; a linked item without such a quantity deducts nothing.
      {"quantity 0", rx + R"(,"inventory_item_id":"V6","quantity":0)", 200, 4},
      {"quantity -1", rx + R"(,"inventory_item_id":"V6","quantity":-1)", 200, 4},
      {"an item without a quantity", rx + R"(,"inventory_item_id":"V6","quantity":null)", 200, 4},
      {"a duration of 0 days", R"("pet_id":"P2","medication_name":"Zinc paste","dosage":"1","frequency":"1","duration":"0")", 200, 4},
      {"a duration with its unit", R"("pet_id":"P2","medication_name":"Zinc paste","dosage":"1","frequency":"1","duration":"5 days")", 200, 4},
      {"a free-text duration", R"("pet_id":"P2","medication_name":"Zinc paste","dosage":"1","frequency":"1","duration":"7d")", 200, 4},
      {"a quantity without an item", rx + R"(,"quantity":-5)", 200, 4},
      {"a given id", rx + R"(,"id":"RX-G","inventory_item_id":"V6","quantity":1,"extra":[1])", 200, 3},
      {"the same create again", rx + R"(,"id":"RX-G","inventory_item_id":"V6","quantity":1)", 409, 3},
      {"an unknown pet", R"("pet_id":"NOPE","medication_name":"Z","dosage":"1","frequency":"1","duration":"1","inventory_item_id":"V6","quantity":1)",
       409, 3},
      {"an unknown item", rx + R"(,"inventory_item_id":"NOPE","quantity":1)", 404, 3},
      {"one more than the stock", rx + R"(,"inventory_item_id":"V6","quantity":4)", 409, 3},
      {"the whole stock", rx + R"(,"inventory_item_id":"V6","quantity":3)", 200, 0},
      {"no duration", R"("pet_id":"P2","medication_name":"Z","dosage":"1","frequency":"1")", 422, 0},
  };
  for (const auto& c : cases) {
    // Both counts are taken anew for each case, so a success must add exactly one prescription and
    // a refusal nothing, whatever earlier cases stored.
    int64_t audits = audit_count(), rows = count("SELECT COUNT(*) FROM prescriptions");
    auto a = call("POST", "/prescriptions", by("U-VET", c.members));
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(stock("V6"), c.v6_after) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM prescriptions"), rows + 1) << c.name;
      auto rows_added = audit_since(audits);
      // Only the last row is compared, because a case that draws stock audits the deduction first
      // and the prescription after it. The answer's body is the new id, which the audit row names
      // as its target.
      EXPECT_EQ(rows_added.back(), "U-VET create_prescription " + a.body + " Prescribed Zinc paste to pet P2") << c.name;
    } else {
      EXPECT_EQ(count("SELECT COUNT(*) FROM prescriptions"), rows) << c.name;
      EXPECT_EQ(audit_count(), audits) << c.name;
    }
  }
  // RX-G was sent without a record or instructions, and both are stored as NULL. Its unknown
  // member "extra" did not stop the request.
  EXPECT_EQ(text("SELECT COALESCE(record_id, 'NULL') || ' ' || COALESCE(instructions, 'NULL') FROM prescriptions WHERE id = 'RX-G'"),
            "NULL NULL");
  // Two cases drew on V6, the given id with 1 and the whole stock with 3. The accepted cases with
  // quantity 0, -1 or null must not have audited a deduction of nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'deduct_stock' AND target_id = 'V6'"), 2);
}

}  // namespace
