// The hub end to end: the real binary in mode "hub" on a loopback port,
// driven by a client with its own envelope code.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "hub/server.h"
#include "hub_client.h"
#include "link/binding.h"

using namespace kestrova;
using namespace kestrova::test;
using njson = nlohmann::json;

namespace {

// Small rows with the awkward cases: a NULL phone, a NULL breed, a whole
// amount, an audit row of a user that no longer exists.
const char* kFixture = R"SQL(
UPDATE users SET hashed_pw = 'HASH', created_at = 1, password_changed = 2 WHERE id = 'U-000001';
DELETE FROM audit_logs;
INSERT INTO owners VALUES ('O1', 'Ann Lee', NULL, 100), ('O2', 'Bob "B" Ray', '555', 200);
INSERT INTO pets VALUES ('P1', 'O1', 'Rex', 'dog', NULL), ('P2', 'O2', 'Tom', 'cat', 'Siamese'),
                        ('P3', 'O2', 'Max', 'Dog', 'Lab');
INSERT INTO clinic_queue VALUES ('Q1', 'P1', 'waiting', 300, NULL);
INSERT INTO appointments VALUES ('A1', 'P2', 'Checkup', 400, 500, 'bring card');
INSERT INTO medical_records VALUES ('M1', 'P1', NULL, 600, '[]');
INSERT INTO invoices VALUES ('I1', 'P1', 12, 'unpaid', 700);
INSERT INTO invoice_items VALUES ('I1-I01', 'I1', 'Exam', 11.9), ('I1-I02', 'I1', 'Tag', 0.1);
INSERT INTO inventory VALUES ('V1', 'Amoxicillin', 'medication', 10, 'tablets');
INSERT INTO prescriptions VALUES ('R1', 'P2', NULL, 'Amoxicillin', '5mg', 'daily', '7 days', NULL, 800);
INSERT INTO audit_logs VALUES (17, 'U-GONE', 'delete_owner', 'O9', 'Deleted owner', 4000000000);
)SQL";

// The hub process is shared by the whole suite, so its state lives in statics: gtest builds a new
// Hub object per test. The tests here send no request that changes a row, which is why they can
// compare whole answers against the fixture in whatever order they run. A test that writes needs a
// folder and process of its own.
class Hub : public ::testing::Test {
 protected:
  // Order matters: the port is chosen before the folder is prepared with it, and the rows and
  // update files are in place before the process starts.
  static void SetUpTestSuite() {
    tmp = new TempDir;
    port = free_port();
    fs::path data = prepare_hub_folder(tmp->path, port);
    // The fixture updates U-000001 instead of inserting it, so the prepared database must already
    // hold that account. Fixed values replace its hash and times, since the snapshot test compares
    // them exactly; password_changed = 2 is there to come back as true.
    Db::open(data / "kestrova.db").exec(kFixture);
    fs::create_directories(data / "updates");
    // The explicit length carries the string past its NUL; converted from a bare literal it would
    // end after "MZ". The temporary stream closes at the end of the statement, so the bytes are on
    // disk before the hub starts. UpdateRoutesArePlain must build its expected value with the same
    // count.
    std::ofstream(data / "updates" / "kestrova-setup.exe", std::ios::binary) << std::string("MZ\0\x01setup", 8);
    std::ofstream(data / "updates" / "kestrova-setup.exe.minisig") << "signature";
    hub = new HubProcess(tmp->path);
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  // The process goes before the folder it was started on. Both pointers start out null, so a
  // set-up that stopped early can still be torn down.
  static void TearDownTestSuite() {
    delete hub;
    delete tmp;
  }

  // An enveloped request; the answer's body is opened when it is one.
  struct Answer {
    // Zero when no HTTP answer came at all, which HubStart relies on.
    long status;
    std::string body;  // opened text, or the raw body when it is no envelope
    // Tells a refusal made before the routes, whose body is bare, from one made by a route. It is
    // false for an empty body too.
    bool sealed;
    std::map<std::string, std::string> headers;
  };
  // Seals the plain text under the hub's token, so the request gets past the envelope check and
  // the status is the route's own. Headers passed in replace the default list, Content-Type
  // included.
  static Answer call(const std::string& method, const std::string& target, const std::string& plain = "{}",
                     std::vector<std::string> headers = {"Content-Type: application/json"}) {
    return send(method, target, seal(plain), std::move(headers));
  }
  // Sends the bytes as they are, for envelopes that are damaged, missing or sealed under another
  // token.
  static Answer send(const std::string& method, const std::string& target, const std::string& raw,
                     std::vector<std::string> headers = {"Content-Type: application/json"}) {
    auto r = http_request(method, base + target, raw, headers);
    // An empty body is not tried, and one that does not open stays raw, so a test can still see
    // what the hub sent.
    auto opened = r.body.empty() ? std::nullopt : open_envelope(r.body);
    return {r.status, opened ? *opened : r.body, opened.has_value(), r.headers};
  }

  static inline TempDir* tmp = nullptr;
  static inline HubProcess* hub = nullptr;
  static inline uint16_t port = 0;
  static inline std::string base;
};

TEST_F(Hub, PrintsItsListeningLine) {
  EXPECT_EQ(hub->hub_line(), "Embedded HTTP Server listening on http://0.0.0.0:" + std::to_string(port));
}

// The target stays /queue, which answers 200 to a body that opens, so each status is the envelope
// check's verdict. A missing body is 401, text that does not parse as an envelope is 400, and an
// envelope that parses but does not open is 401.
TEST_F(Hub, MiddlewareAdmitsOnlyEnvelopesThatOpen) {
  std::string good = seal("{}");
  // Sealed under the right token, so the nonce's length is the one thing wrong with it.
  std::string short_nonce = seal("{}", kHubToken, 13);  // 26 hex digits
  // A ciphertext long enough to be read where it lies, and the same beside
  // a member typed as the scan's stand-in for a long string once was.
  njson long_good = njson::parse(seal(R"({"pad":")" + std::string(3000, 'p') + "\"}"));
  // The JSON escapes decode to byte 1, the digit 0 and byte 1. The real ciphertext sits under "x",
  // beside its matching nonce. Were the typed marker taken for a reference to that long string,
  // the envelope would open and answer 200; read literally it cannot open, hence 401.
  std::string forged = R"({"nonce":")" + long_good["nonce"].get<std::string>() + R"(","x":")" +
                       long_good["ciphertext"].get<std::string>() + R"(","ciphertext":"\u00010\u0001"})";
  // The array form is accepted by position, nonce first and ciphertext second. In the last case a
  // reader that stopped at the NUL would see a good envelope and miss the tail, so 400 shows the
  // whole body is parsed.
  struct Case {
    std::string name, raw;
    long status;
  } cases[] = {
      {"no body", "", 401},
      {"not JSON", "hello", 400},
      {"JSON but no envelope", R"({"nonce":"00"})", 400},
      {"sealed under another token", seal("{}", "KR-0000-0000"), 401},
      {"token with a trailing space", seal("{}", kHubToken + " "), 401},
      {"nonce of 13 bytes", short_nonce, 401},
      {"odd hex", R"({"nonce":"abc","ciphertext":"00"})", 401},
      {"array form", "[\"" + njson::parse(good)["nonce"].get<std::string>() + "\",\"" +
                         njson::parse(good)["ciphertext"].get<std::string>() + "\"]",
       200},
      {"good", good, 200},
      {"a long ciphertext, members the other way round",
       R"({"ciphertext":")" + long_good["ciphertext"].get<std::string>() + R"(","nonce":")" +
           long_good["nonce"].get<std::string>() + "\"}",
       200},
      {"a typed stand-in beside a long ciphertext", forged, 401},
      {"a NUL and a tail after the envelope", good + std::string(1, '\0') + " this is not json {{{", 400},
  };
  for (const auto& c : cases) {
    auto a = send("GET", "/queue", c.raw);
    EXPECT_EQ(a.status, c.status) << c.name;
    // Refusals at this stage are bare: no text and no envelope. A 200 carries the queue's list and
    // is left out of this check.
    if (c.status != 200) {
      EXPECT_EQ(a.body, "") << c.name;
    }
  }
}

// Five MiB of the letter a is not JSON either and would earn a 400 if it were parsed, so 413 shows
// that the size is judged first.
TEST_F(Hub, RefusesAnEnvelopeOverTheCapBeforeOpeningIt) {
  auto a = send("GET", "/queue", std::string(5 * 1024 * 1024, 'a'));
  EXPECT_EQ(a.status, 413);
}

TEST_F(Hub, AnswersAreSealedWithAFreshNonceAndKeepTheirContentType) {
  // Uses http_request directly because call() would open the body, and the nonce has to be read
  // from the envelope itself.
  auto r1 = http_request("GET", base + "/queue", seal(R"({"ping":true})"), {"Content-Type: application/json"});
  auto r2 = http_request("GET", base + "/queue", seal("{}"), {"Content-Type: application/json"});
  ASSERT_EQ(r1.status, 200);
  EXPECT_EQ(r1.headers["content-type"], "application/json");
  // The two requests differ in their plain text, but /queue does not look at it: the nonces must
  // differ while the opened answers are equal.
  EXPECT_NE(njson::parse(r1.body)["nonce"], njson::parse(r2.body)["nonce"]);
  EXPECT_EQ(open_envelope(r1.body), open_envelope(r2.body));
}

// These requests carry a good envelope, so the statuses come from the router. Paths match exactly:
// a trailing slash or a capital letter is a 404, while a known path with the wrong method is a 405
// that lists the methods it takes.
TEST_F(Hub, RoutingStatuses) {
  struct Case {
    std::string method, target;
    long status;
    std::string allow;
  } cases[] = {
      {"GET", "/nowhere", 404, ""},
      {"GET", "/owners/", 404, ""},
      {"GET", "/Owners", 404, ""},
      {"GET", "/invoices/I1/items/", 404, ""},
      {"PUT", "/sync/pull", 405, "GET,HEAD"},
      {"POST", "/invoices/I1/items", 405, "GET,HEAD"},
      {"GET", "/owners/by-ids", 405, "POST"},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, "") << c.method << " " << c.target;
    // Indexing a missing header yields an empty string, so the 404 cases with allow "" also check
    // that no method is offered.
    EXPECT_EQ(a.headers["allow"], c.allow) << c.method << " " << c.target;
  }
}

// HEAD is answered with GET's head and no body: its type, the length its
// body has (none for the streamed snapshot), its binding.
TEST_F(Hub, HeadCarriesTheHeadOfGet) {
  // Talks over a raw socket, since the point is to see whether any bytes follow the blank line.
  // The HEAD request carries an envelope as its own body, so it needs a Content-Length, and
  // Connection: close lets the read end at the close instead of at the ten second limit.
  auto head_of = [](const std::string& target) {
    std::string envelope = seal("{}");
    RawClient raw(port);
    raw.send("HEAD " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
             "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope);
    bool closed = false;
    std::string got = raw.read_to_close(std::chrono::seconds(10), closed);
    EXPECT_TRUE(closed) << target;
    std::map<std::string, std::string> fields;
    // Each match starts at the CRLF before a field and stops short of the next one, leaving that
    // CRLF for the following match. The status line has no CRLF before it and is skipped.
    std::regex field("\r\n([A-Za-z-]+): ([^\r]*)");
    for (auto it = std::sregex_iterator(got.begin(), got.end(), field); it != std::sregex_iterator(); ++it)
      fields[lower_ascii((*it)[1])] = (*it)[2];
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << target;
    // The 4 steps over the blank line's CRLF CRLF; whatever is left would be a body.
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "") << target;
    return fields;
  };
  auto get = call("GET", "/queue");
  auto head = head_of("/queue");
  EXPECT_EQ(head["content-type"], "application/json");
  // Two separate answers are compared. Nonces differ in content but not in length, so the same
  // rows give envelopes of the same size.
  EXPECT_EQ(head["content-length"], get.headers["content-length"]);
  EXPECT_NE(head["content-length"], "0");
  EXPECT_NE(head["x-link-answer"], "");
  auto pull = head_of("/sync/pull");
  EXPECT_EQ(pull["content-type"], "application/json");
  // Uses count because indexing would not tell an absent field from an empty one.
  EXPECT_EQ(pull.count("content-length"), 0u);
  EXPECT_NE(pull["x-link-answer"], "");
}

// These requests passed the envelope check, so the refusals come back sealed with a text. A wrong
// or missing content type is 415, an oversized body 413, broken JSON 400, and well-formed JSON of
// the wrong shape, duplicate keys included, 422. A list field of null counts as the wrong shape,
// but unknown members are ignored.
TEST_F(Hub, BodyAndQueryRefusalsComeBackSealed) {
  // Trailing spaces keep the JSON valid, so size alone refuses it: 10 bytes of object plus 2097152
  // spaces. The 413 arrives sealed, which shows that the envelope around it passed the earlier
  // cap.
  const std::string over_2mib(2 * 1024 * 1024, ' ');
  struct Case {
    std::string method, target, plain, content_type;
    long status;
    // Just the opening of the message is compared. In limit=+5 the plus decodes to a space, so the
    // number starts with an invalid character.
    std::string starts;
  } cases[] = {
      {"POST", "/owners/by-ids", R"({"ids":[]})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"POST", "/owners/by-ids", R"({"ids":[]})", "", 415, "Expected request"},
      {"POST", "/owners/by-ids", R"({"ids":[]})" + over_2mib, "application/json", 413, "Failed to buffer the request body"},
      {"POST", "/owners/by-ids", R"({"ids":[)", "application/json", 400, "Failed to parse the request body as JSON"},
      {"POST", "/owners/by-ids", R"({"ids":[]} {})", "application/json", 400, "Failed to parse the request body as JSON"},
      {"POST", "/owners/by-ids", R"({"ids":null})", "application/json", 422, "Failed to deserialize the JSON body"},
      {"POST", "/owners/by-ids", R"({"ids":["O1",5]})", "application/json", 422, "Failed to deserialize the JSON body"},
      {"POST", "/owners/by-ids", R"({})", "application/json", 422, "Failed to deserialize the JSON body"},
      {"POST", "/owners/by-ids", R"({"ids":[],"ids":[]})", "application/json", 422, "Failed to deserialize"},
      {"POST", "/owners/by-ids", R"(["O1"])", "application/json", 422, "Failed to deserialize"},
      {"POST", "/pets/by-ids", R"({"ids":[],"x":{"y":[1,{}]}})", "application/vnd.api+json; charset=utf-8", 200, "[]"},
      {"GET", "/owners?limit=abc", "{}", "", 400, "Failed to deserialize query string: invalid digit found in string"},
      {"GET", "/owners?limit=", "{}", "", 400, "Failed to deserialize query string: cannot parse integer from empty string"},
      {"GET", "/owners?limit=+5", "{}", "", 400, "Failed to deserialize query string: invalid digit found in string"},
      {"GET", "/owners?limit=-", "{}", "", 400, "Failed to deserialize query string: invalid digit found in string"},
      {"GET", "/pets?offset=99999999999999999999", "{}", "", 400,
       "Failed to deserialize query string: number too large to fit in target type"},
      {"GET", "/pets?offset=-99999999999999999999", "{}", "", 400,
       "Failed to deserialize query string: number too small to fit in target type"},
      {"GET", "/medical_records?limit=1&limit=2", "{}", "", 400,
       "Failed to deserialize query string: duplicate field `limit`"},
      {"GET", "/prescriptions?pet_id=P1&pet_id=P2", "{}", "", 400,
       "Failed to deserialize query string: duplicate field `pet_id`"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    // An empty content_type sends no such header. The GET cases do without one, as the query is
    // judged there and not the body.
    if (!c.content_type.empty()) headers.push_back("Content-Type: " + c.content_type);
    auto a = call(c.method, c.target, c.plain, headers);
    // Cut to 40 characters so that a failure does not print the two MiB body.
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.plain.substr(0, 40);
    EXPECT_TRUE(a.sealed) << c.target;
    EXPECT_EQ(a.body.substr(0, c.starts.size()), c.starts) << c.target << " " << c.plain.substr(0, 40);
  }
}

// Search ignores case and takes both + and %20 as a space, so "ann+l" finds Ann Lee. A pet is also
// found by its owner's name: "bob" gives Tom and Max. A negative limit means no limit and a
// negative offset starts at the first row, while limit=0 gives an empty list. Repeated ids return
// one row, unknown ids none, and unknown parameters such as LIMIT are ignored.
TEST_F(Hub, ReadRoutesAnswerTheirLists) {
  const std::string ann = R"({"id":"O1","name":"Ann Lee","phone":null,"created_at":100})";
  const std::string bob = R"({"id":"O2","name":"Bob \"B\" Ray","phone":"555","created_at":200})";
  const std::string rex = R"({"id":"P1","owner_id":"O1","name":"Rex","species":"dog","breed":null})";
  const std::string tom = R"({"id":"P2","owner_id":"O2","name":"Tom","species":"cat","breed":"Siamese"})";
  const std::string max = R"({"id":"P3","owner_id":"O2","name":"Max","species":"Dog","breed":"Lab"})";
  struct Case {
    std::string method, target, plain, answer;
  } cases[] = {
      {"GET", "/owners", "{}", "[" + ann + "," + bob + "]"},
      {"GET", "/owners?limit=1&offset=1", "{}", "[" + bob + "]"},
      {"GET", "/owners?search=&page=3&LIMIT=x", "{}", "[" + ann + "," + bob + "]"},
      {"GET", "/owners?search=ann+l", "{}", "[" + ann + "]"},
      {"GET", "/owners?search=ann%20L&limit=-5&offset=-2", "{}", "[" + ann + "]"},
      {"GET", "/owners?limit=0", "{}", "[]"},
      {"POST", "/owners/by-ids", R"({"ids":["O2","nobody","O2"]})", "[" + bob + "]"},
      {"POST", "/owners/by-ids", R"({"ids":[]})", "[]"},
      {"GET", "/pets?search=dog", "{}", "[" + rex + "," + max + "]"},
      {"GET", "/pets?search=bob", "{}", "[" + tom + "," + max + "]"},
      {"POST", "/pets/by-owner-ids", R"({"ids":["O2"]})", "[" + tom + "," + max + "]"},
      {"POST", "/pets/by-ids", R"({"ids":["P1"]})", "[" + rex + "]"},
      {"GET", "/queue", R"({"ping":true})", R"([{"id":"Q1","pet_id":"P1","status":"waiting","joined_at":300,"notes":null}])"},
      {"GET", "/appointments", "{}",
       R"([{"id":"A1","pet_id":"P2","title":"Checkup","start_time":400,"end_time":500,"notes":"bring card"}])"},
      {"GET", "/invoices/I1/items", "{}",
       R"([{"id":"I1-I01","invoice_id":"I1","description":"Exam","amount":11.9},{"id":"I1-I02","invoice_id":"I1","description":"Tag","amount":0.1}])"},
      {"GET", "/invoices/I%31/items", "{}",
       R"([{"id":"I1-I01","invoice_id":"I1","description":"Exam","amount":11.9},{"id":"I1-I02","invoice_id":"I1","description":"Tag","amount":0.1}])"},
      {"GET", "/invoices/I2/items", "{}", "[]"},
      {"GET", "/inventory", "{}",
       R"([{"id":"V1","name":"Amoxicillin","item_type":"medication","stock":10,"unit":"tablets"}])"},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.target, c.plain);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_TRUE(a.sealed) << c.target;
    // Compared as text, not as parsed JSON, so that key order, nulls and the form of numbers such
    // as 11.9 count too.
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.target << " " << c.plain;
  }
}

// The lists that have their own record shapes: each is what the local
// command answers, so here only their presence, filters and paging.
TEST_F(Hub, SearchedListsFilterAndPage) {
  // R1 belongs to pet P2, so filtering by P1 leaves nothing, while an empty pet_id or search does
  // not filter at all.
  struct Case {
    std::string target;
    std::vector<std::string> ids;
  } cases[] = {
      {"/medical_records", {"M1"}},
      {"/medical_records?limit=0", {}},
      {"/invoices", {"I1"}},
      {"/invoices?search=zzz", {}},
      {"/prescriptions", {"R1"}},
      {"/prescriptions?pet_id=P2&search=amox", {"R1"}},
      {"/prescriptions?pet_id=P1", {}},
      {"/prescriptions?pet_id=&search=", {"R1"}},
      {"/users", {"U-000001"}},
  };
  for (const auto& c : cases) {
    auto a = call("GET", c.target);
    // Stops the test here, since parsing the body of a refusal would throw and hide which target
    // failed.
    ASSERT_EQ(a.status, 200) << c.target;
    std::vector<std::string> ids;
    for (const auto& row : njson::parse(a.body)) ids.push_back(row["id"]);
    EXPECT_EQ(ids, c.ids) << c.target;
  }
  auto users = njson::parse(call("GET", "/users").body);
  // The list of users leaves the password hash out; the snapshot in the next test does carry it.
  EXPECT_FALSE(users[0].contains("hashed_pw"));
}

// The text is compared whole because the order of tables is part of the answer: owners come before
// their pets, and pets before the invoices and records that point at them. The whole amount 12 is
// written 12.0, the audit row's integer id becomes the string "17", and that row is kept although
// its user is gone.
TEST_F(Hub, SnapshotHoldsEveryTableInOrder) {
  auto a = call("GET", "/sync/pull");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.sealed);
  EXPECT_EQ(a.headers["content-type"], "application/json");
  EXPECT_EQ(a.body,
            R"({"users":[{"id":"U-000001","username":"admin","hashed_pw":"HASH","role":"admin","created_at":1,)"
            R"("password_changed":true,"failed_attempts":0,"lockout_until":0}],)"
            R"("owners":[{"id":"O1","name":"Ann Lee","phone":null,"created_at":100},)"
            R"({"id":"O2","name":"Bob \"B\" Ray","phone":"555","created_at":200}],)"
            R"("inventory":[{"id":"V1","name":"Amoxicillin","item_type":"medication","stock":10,"unit":"tablets"}],)"
            R"("pets":[{"id":"P1","owner_id":"O1","name":"Rex","species":"dog","breed":null},)"
            R"({"id":"P2","owner_id":"O2","name":"Tom","species":"cat","breed":"Siamese"},)"
            R"({"id":"P3","owner_id":"O2","name":"Max","species":"Dog","breed":"Lab"}],)"
            R"("clinic_queue":[{"id":"Q1","pet_id":"P1","status":"waiting","joined_at":300,"notes":null}],)"
            R"("appointments":[{"id":"A1","pet_id":"P2","title":"Checkup","start_time":400,"end_time":500,)"
            R"("notes":"bring card"}],)"
            R"("medical_records":[{"id":"M1","pet_id":"P1","notes":null,"date_added":600,"attachments":"[]"}],)"
            R"("invoices":[{"id":"I1","pet_id":"P1","total_amount":12.0,"status":"unpaid","created_at":700}],)"
            R"("invoice_items":[{"id":"I1-I01","invoice_id":"I1","description":"Exam","amount":11.9},)"
            R"({"id":"I1-I02","invoice_id":"I1","description":"Tag","amount":0.1}],)"
            R"("prescriptions":[{"id":"R1","pet_id":"P2","record_id":null,"medication_name":"Amoxicillin",)"
            R"("dosage":"5mg","frequency":"daily","duration":"7 days","instructions":null,"created_at":800}],)"
            R"("audit_logs":[{"id":"17","user_id":"U-GONE","action":"delete_owner","target_id":"O9",)"
            R"("details":"Deleted owner","timestamp":4000000000}]})");
  // Any body that opens gets the same snapshot.
  EXPECT_EQ(call("GET", "/sync/pull", "not even JSON").body, a.body);
}

// These requests have no body, which /queue answers with 401, so the 200s show that the update
// routes sit outside the envelope check. Android is a 404 because set-up wrote just the Windows
// installer.
TEST_F(Hub, UpdateRoutesArePlain) {
  auto info = http_request("GET", base + "/update/info", "");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, R"({"version":"0.1.0"})");
  EXPECT_EQ(info.headers["content-type"], "application/json");
  auto win = http_request("GET", base + "/update/download/windows", "");
  EXPECT_EQ(win.status, 200);
  EXPECT_EQ(win.body, std::string("MZ\0\x01setup", 8));
  EXPECT_EQ(win.headers["x-minisign-signature"], "c2lnbmF0dXJl");  // Base64 of the .minisig file
  EXPECT_EQ(http_request("GET", base + "/update/download/android", "").status, 404);
  EXPECT_EQ(http_request("POST", base + "/update/info", "").status, 405);
  // Sent with an envelope they still answer in the clear and record nobody.
  auto sealed = http_request("GET", base + "/update/info", seal("{}"), {"X-Machine-ID: UPDT-0000"});
  EXPECT_EQ(sealed.body, R"({"version":"0.1.0"})");
  // Searches the dumped list for part of the code, so the caller would be noticed in any longer
  // form as well.
  EXPECT_EQ(hub->command("get_connected_devices")["device_codes"].dump().find("UPDT"), std::string::npos);
}

// A caller is recorded once its envelope opens, whatever the route answers afterwards: 404A-0000
// gets a 404 and is still listed.
TEST_F(Hub, RecordsTheCallersThatGetIn) {
  call("GET", "/queue", "{}", {"Content-Type: application/json", "X-Machine-ID: AB12-CD34"});
  call("GET", "/nowhere", "{}", {"X-Machine-ID: 404A-0000"});                  // admitted, then 404
  send("GET", "/queue", "", {"X-Machine-ID: NOBO-DY00"});                       // refused: no body
  send("GET", "/queue", seal("{}", "KR-0000-0000"), {"X-Machine-ID: WRNG-TOKN"});  // refused: wrong token
  // The byte 0x80 alone is not valid UTF-8. Such a code does not cost the caller its answer, but
  // it is not recorded.
  EXPECT_EQ(call("GET", "/queue", "{}", {"X-Machine-ID: BAD\x80"}).status, 200);
  auto devices = hub->command("get_connected_devices")["device_codes"];
  // The process is shared with the other tests, so single codes are looked up and the list's size
  // is not checked.
  std::set<std::string> got(devices.begin(), devices.end());
  EXPECT_TRUE(got.count("AB12-CD34"));
  EXPECT_TRUE(got.count("404A-0000"));
  EXPECT_FALSE(got.count("NOBO-DY00"));
  EXPECT_FALSE(got.count("WRNG-TOKN"));
  // Looks for the readable part, so a code stored with the bad byte dropped or replaced would be
  // caught too.
  for (const auto& d : got) EXPECT_EQ(d.find("BAD"), std::string::npos) << d;
}

// Set-up in other modes, and a hub whose port is taken.
TEST(HubStart, OnlyInHubModeAndABusyPortEndsOnlyTheServer) {
  // "Hub" is here because the mode is compared with case: the capital letter means no server.
  for (std::string mode : {"standalone", "spoke", "Hub"}) {
    TempDir tmp;
    uint16_t port = free_port();
    prepare_hub_folder(tmp.path, port, mode);
    // Declared after tmp, so it is destroyed first, while its folder still exists.
    HubProcess p(tmp.path);
    ASSERT_FALSE(p.shell.url.empty()) << mode;
    EXPECT_EQ(p.hub_line(), "") << mode;
    // Uses the route that needs no envelope, so a server that was running would answer it. Status
    // 0 means nobody did.
    EXPECT_EQ(http_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/update/info", "").status, 0)
        << mode;
  }

  // Something else holds the port.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind picks a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The same wildcard address the hub listens on, so the two claims to the port collide.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(s, 1);
  socklen_t len = sizeof a;
  // Reads back the port that bind chose; len has to hold the buffer's size beforehand.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  TempDir tmp;
  prepare_hub_folder(tmp.path, ntohs(a.sin_port));
  HubProcess p(tmp.path);
  // The application must come up without its server, and its stderr is printed if it does not.
  ASSERT_FALSE(p.shell.url.empty()) << p.proc.read_stderr();
  EXPECT_EQ(p.hub_line(), "");
  EXPECT_NE(p.proc.read_stderr().find("Hub server not started"), std::string::npos);
  // The command still answers, with no devices, although no server is there to record them.
  EXPECT_EQ(p.command("get_connected_devices")["total_count"], 0);
  // Held until the checks are over, so the port stays taken for the hub's whole start.
  close(s);
}

}  // namespace
