#include "spoke/replay.h"

#include <set>

#include "link/binding.h"
#include "spoke/spoke_fixture.h"

namespace kestrova {
namespace {

using nlohmann::json;
using test::free_port;

class ReplayTest : public test::SpokeTest {
 protected:
  // The value is the number of rows settled by this run, refused ones included; a run that stops
  // early gives an error and no count.
  Result<int64_t> replay() { return replay_pending_changes(app.rt.events.get(), *app.rt.state.db, client, print); }

  // Create, change and delete of one owner, so the order matters. The three methods differ, which
  // lets a test tell which row a request came from.
  void queue_three() {
    queue("/owners", "POST", R"({"id":"KD-1","name":"Ann","user_id":"U-000002"})");
    queue("/owners/KD-1", "PATCH", R"({"name":"Anne","user_id":"U-000002"})");
    queue("/owners/KD-1", "DELETE", R"({"user_id":"U-000002"})");
  }
};

TEST_F(ReplayTest, NothingQueuedSendsNothing) {
  auto r = replay();
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(*r, 0);
  EXPECT_TRUE(hub->requests().empty());
  // An empty queue is a success with count 0, but it raises no sync-complete, unlike a run that
  // gets through at least one row.
  EXPECT_TRUE(heard.take_events().empty());
}

TEST_F(ReplayTest, AllAcceptedAreSentInOrderAndMarked) {
  {
    auto l = app.lock();
    // The x-machine-id header is filled from this setting, so a known value lets the loop below
    // check it on each request.
    l.db().run("UPDATE settings SET machine_id = 'ABCD-0001'");
  }
  queue_three();
  queue("/medical_records/R-1", "PUT", R"({"notes":"n","user_id":"U-000002"})");
  auto r = replay();
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(*r, 4);
  EXPECT_EQ(synced(), (std::vector<int64_t>{1, 1, 1, 1}));
  // One event for the whole run, not one for each row.
  EXPECT_EQ(heard.take_events(), std::vector<std::string>{"sync-complete"});

  auto seen = hub->requests();
  ASSERT_EQ(seen.size(), 4u);
  const std::pair<const char*, const char*> sent[] = {
      {"POST", "/owners"}, {"PATCH", "/owners/KD-1"}, {"DELETE", "/owners/KD-1"}, {"PUT", "/medical_records/R-1"}};
  // The request at index i must stem from the row queued at index i; a change sent ahead of the
  // create it builds on would reach the hub before its owner exists.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i]["method"], sent[i].first);
    EXPECT_EQ(seen[i]["path"], sent[i].second);
    EXPECT_EQ(seen[i]["x-machine-id"], "ABCD-0001");
    EXPECT_EQ(seen[i]["content-type"], "application/json");
  }
  // The payload arrives byte for byte, with its members in the order they were queued.
  EXPECT_EQ(seen[0]["body"], R"({"id":"KD-1","name":"Ann","user_id":"U-000002"})");
  // Each change carries an id of its own, sealed with its method and
  // path; the marks were written with full sync.
  std::set<std::string> ids;
  for (const auto& r : seen) {
    ids.insert(r["x-change-id"].get<std::string>());
    EXPECT_EQ(r["binding"]["change_id"], r["x-change-id"]);
    EXPECT_EQ(r["binding"]["method"], r["method"]);
    EXPECT_EQ(r["binding"]["path"], r["path"]);
  }
  // A set drops duplicates, so four entries for four requests show that no two changes share an
  // id.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids.count(""), 0u);
  {
    auto l = app.lock();
    // SQLite reports this setting as a number: 1 is NORMAL and 2 is FULL, where a commit waits
    // until the data has been flushed to disk.
    Stmt sync(l.db(), "PRAGMA synchronous");
    sync.step();
    EXPECT_EQ(sync.int64(0), 2);
  }
  // A second run has nothing left to send.
  auto again = replay();
  ASSERT_TRUE(again) << again.error;
  EXPECT_EQ(*again, 0);
  // Still the four requests of the first run: marked rows are not picked up again.
  EXPECT_EQ(hub->requests().size(), 4u);
}

TEST_F(ReplayTest, TemporaryErrorStopsAndTheNextRunStartsThere) {
  queue_three();
  hub->set_control({{"write_statuses", {200, 500}}});
  auto r = replay();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error, "Replay stopped due to network error: Server returned temporary error: 500 Internal Server Error");
  EXPECT_EQ(synced(), (std::vector<int64_t>{1, 0, 0}));
  EXPECT_TRUE(heard.take_events().empty());  // sync-complete only after the last row

  auto second = replay();  // the stand-in accepts from now on
  ASSERT_TRUE(second) << second.error;
  // Counts the rows of this run alone: the PATCH and the DELETE, not the POST marked earlier.
  EXPECT_EQ(*second, 2);
  auto seen = hub->requests();
  // Two requests from the first run and two from the second. Indexes 1 and 2 are therefore the
  // same PATCH, first answered with 500 and then accepted.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2]["path"], "/owners/KD-1");
  EXPECT_EQ(seen[2]["method"], "PATCH");
  // Sent again under its id, so a hub that took it once answers without
  // taking it twice.
  EXPECT_EQ(seen[2]["x-change-id"], seen[1]["x-change-id"]);
  EXPECT_EQ(synced(), (std::vector<int64_t>{1, 1, 1}));
}

TEST_F(ReplayTest, StatusDecidesWhetherTheRowIsMarked) {
  // Only the first row gets the status under test; the two behind it are accepted. A settled first
  // row thus leads to 1, 1, 1, while one that stops the run leads to 0, 0, 0, since nothing behind
  // it is tried.
  struct Case {
    int status;
    std::vector<int64_t> synced;  // after a run over three rows, the first answered `status`
    std::string error;            // empty: the run went through
  };
  const Case cases[] = {
      {201, {1, 1, 1}, ""},
      {404, {1, 1, 1}, ""},
      {400, {1, 1, 1}, ""},
      {409, {1, 1, 1}, ""},
      {422, {1, 1, 1}, ""},
      {413, {1, 1, 1}, ""},
      {401, {0, 0, 0}, "Replay stopped due to network error: Hub refused the request: 401 Unauthorized"},
      // No change earns these (a header rewritten on the way, a route the
      // hub lacks): the change stays, to be sent again.
      {415, {0, 0, 0}, "Replay stopped due to network error: Server returned temporary error: 415 Unsupported Media Type"},
      {405, {0, 0, 0}, "Replay stopped due to network error: Server returned temporary error: 405 Method Not Allowed"},
      {503, {0, 0, 0}, "Replay stopped due to network error: Server returned temporary error: 503 Service Unavailable"},
      {302, {0, 0, 0}, "Replay stopped due to network error: Server returned temporary error: 302 Found"},
      {599, {0, 0, 0}, "Replay stopped due to network error: Server returned temporary error: 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    {
      auto l = app.lock();
      // Rows of the case before would otherwise add their flags to synced() and spoil the
      // comparison with three entries.
      l.db().exec("DELETE FROM pending_changes");
    }
    queue_three();
    hub->set_control({{"write_statuses", {c.status}}});
    // Taking also empties what was heard, so the checks below see this run alone.
    heard.take_lines();
    heard.take_events();
    auto r = replay();
    // A successful run is compared as an empty error, which is how the table writes it.
    EXPECT_EQ(r ? std::string() : r.error, c.error);
    EXPECT_EQ(synced(), c.synced);
    auto lines = heard.take_lines();
    auto events = heard.take_events();
    // Picks the permanent refusals: 400, 404, 409, 413 and 422. The codes 401, 405 and 415 lie in
    // the same range but carry an error in the table, so they fall to the other branch along with
    // 201 and the 3xx and 5xx codes.
    if (c.status >= 400 && c.status < 500 && c.error.empty()) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "Permanent replay error (" + status_text(c.status) +
                              "): /owners. Marking as synced to unblock queue.");
      ASSERT_TRUE(r);
      // The refused row counts as settled, so the total is 3. In the event below the owner has no
      // name: "Ann" stands in the queued payload, but no owner record was created here, and the
      // payload's name is not used.
      EXPECT_EQ(*r, 3);
      // The page hears of it too, naming the change.
      EXPECT_EQ(events, (std::vector<std::string>{"change-refused \"A change by U-000002 was refused by the hub (" +
                                                      status_text(c.status) + "): new owner\"",
                                                  "sync-complete"}));
    } else {
      EXPECT_TRUE(lines.empty());
      // A stopped run raises no event at all; its caller learns of the stop from the error.
      EXPECT_EQ(events, c.error.empty() ? std::vector<std::string>{"sync-complete"} : std::vector<std::string>{});
    }
  }
}

// With several refused, the page can tell them apart: a new record is
// named by the words the clinic knows it by, beside its kind.
TEST_F(ReplayTest, RefusedNewRecordsAreNamedByTheirWords) {
  using ordered_json = nlohmann::ordered_json;
  std::string token = app.admin_token();
  // Unlike queue(), these commands store the record as well as queueing its change, which is what
  // gives the refusals below a name to show. The eight commands leave eight rows, in the order of
  // the expected list.
  auto owner = app.ok("create_owner", {{"sessionToken", token}, {"name", "Ann Lee"}, {"phone", nullptr},
                                       {"createdAt", 1}});
  auto pet = app.ok("create_pet", {{"sessionToken", token}, {"ownerId", owner}, {"name", "Rex"}, {"species", "dog"},
                                   {"breed", nullptr}});
  app.ok("create_queue_item", {{"sessionToken", token}, {"petId", pet}, {"notes", nullptr}, {"joinedAt", 2}});
  app.ok("create_appointment", {{"sessionToken", token}, {"petId", pet}, {"title", "Checkup"}, {"startTime", 3},
                                {"endTime", 4}, {"notes", nullptr}});
  app.ok("create_medical_record", {{"sessionToken", token}, {"petId", pet}, {"notes", nullptr}, {"dateAdded", 5},
                                   {"administeredItems", ordered_json::array()}});
  // The refusal names an invoice by its total: 30.0 + 2.5 is shown as 32.50.
  app.ok("create_invoice", {{"sessionToken", token}, {"petId", pet},
                            {"items", ordered_json::array({ordered_json::array({"Exam", 30.0}),
                                                           ordered_json::array({"Tag", 2.5})})}});
  app.ok("create_prescription", {{"sessionToken", token}, {"petId", pet}, {"recordId", nullptr},
                                 {"medicationName", "Amoxicillin"}, {"dosage", "5mg"}, {"frequency", "daily"},
                                 {"duration", "7"}, {"instructions", nullptr}, {"inventoryItemId", nullptr},
                                 {"quantity", nullptr}});
  app.ok("admin_create_user", {{"sessionToken", token}, {"username", "desk2"}, {"passwordClear", "Desk2pass"},
                               {"role", "staff"}});
  // A payload that cannot be parsed gives neither a user nor a record, so its message falls back
  // to "A change was refused" and plain "new pet".
  queue("/pets", "POST", "not json");
  // One 409 for each of the nine rows: eight from the commands and one queued by hand.
  hub->set_control({{"write_statuses", std::vector<int>(9, 409)}});
  // Drops whatever the commands raised, leaving the events of the replay.
  heard.take_events();
  ASSERT_TRUE(replay());
  std::vector<std::string> refused;
  // Comparing rfind at position 0 is a test for the prefix, which skips sync-complete. The prefix
  // is 15 characters long with its space, and what follows is a JSON string, parsed here to undo
  // the escaped quotes around the names.
  for (const auto& e : heard.take_events())
    if (e.rfind("change-refused ", 0) == 0) refused.push_back(nlohmann::json::parse(e.substr(15)).get<std::string>());
  const std::string by = "A change by admin was refused by the hub (409 Conflict): ";
  EXPECT_EQ(refused, (std::vector<std::string>{
                         by + "new owner \"Ann Lee\"",
                         by + "new pet \"Rex\" of \"Ann Lee\"",
                         by + "new queue entry for \"Rex\"",
                         by + "new appointment \"Checkup\" for \"Rex\"",
                         by + "new medical record for \"Rex\"",
                         by + "new invoice of 32.50 for \"Rex\"",
                         by + "new prescription of \"Amoxicillin\" for \"Rex\"",
                         by + "new user account \"desk2\"",
                         "A change was refused by the hub (409 Conflict): new pet",
                     }));
}

TEST_F(ReplayTest, AChangeRefusedWith403DoesNotHoldBackTheOthers) {
  {
    auto l = app.lock();
    // U-DESK gets a user record and U-GONE does not. The messages below therefore say "desk" for
    // the one and fall back to the bare id for the other.
    l.db().exec("INSERT INTO users (id, username, hashed_pw, role, created_at) VALUES ('U-DESK', 'desk', 'H', 'staff', 1)");
  }
  queue("/owners", "POST", R"({"id":"KD-1","name":"Ann","user_id":"U-DESK"})");
  queue("/inventory/V1", "PATCH", R"({"change":-1,"user_id":"U-DESK"})");
  queue("/owners/KD-1", "PATCH", R"({"name":"Anne","user_id":"U-GONE"})");
  queue("/owners/KD-1", "DELETE", R"({"user_id":"U-DESK"})");
  // The refusals fall on the two middle rows, so the accepted DELETE at the end proves that the
  // run went on after them.
  hub->set_control({{"write_statuses", {200, 403, 403, 200}}});
  auto r = replay();
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(*r, 4);
  EXPECT_EQ(synced(), (std::vector<int64_t>{1, 1, 1, 1}));
  // For a 403 the line names the method, the path and the user, where the other permanent refusals
  // give the path alone.
  EXPECT_EQ(heard.take_lines(),
            (std::vector<std::string>{
                "Permanent replay error (403 Forbidden): PATCH /inventory/V1 by desk was refused by the hub. "
                "Marking as synced to unblock queue.",
                "Permanent replay error (403 Forbidden): PATCH /owners/KD-1 by U-GONE was refused by the hub. "
                "Marking as synced to unblock queue."}));
  // A PATCH on inventory is worded as a stock change and one on an owner as a change to it. Both
  // name the record by the id from the path.
  EXPECT_EQ(heard.take_events(),
            (std::vector<std::string>{
                R"(change-refused "A change by desk was refused by the hub (403 Forbidden): stock change of inventory item V1")",
                R"(change-refused "A change by U-GONE was refused by the hub (403 Forbidden): change to owner KD-1")",
                "sync-complete"}));
}

// Only the hub's own answer to this change settles it: one not bound to
// the request (a recording, a peer without the token) or a success that
// does not open under the token leaves the row unsynced and stops the run.
TEST_F(ReplayTest, AnAnswerThatIsNotTheHubsLeavesTheRowUnsynced) {
  // A well-formed envelope sealed under a different token: it can be read as an envelope, but the
  // network token does not open it.
  auto other = encrypt_payload("KD-1", "KR-0THE-R000");
  ASSERT_TRUE(other);
  const std::string not_bound =
      "Replay stopped due to network error: The hub's answer is not bound to this change (is it the clinic's hub?)";
  // A bound 409 would settle the row, as the status table above shows. Here the same status comes
  // without a binding, so it must not count as a refusal.
  struct Case {
    const char* name;
    json control;
    std::string error;
  } cases[] = {
      {"a body that is no envelope", {{"write_raw", "KD-1"}}, not_bound},
      {"no binding", {{"unbound", true}}, not_bound},
      {"no binding on a refusal", {{"unbound", true}, {"write_statuses", {409}}}, not_bound},
      {"sealed under another token", {{"write_raw", serialize_envelope(*other)}},
       "Replay stopped due to network error: The hub's answer does not open under the network token (is it the "
       "clinic's hub?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto l = app.lock();
      l.db().exec("DELETE FROM pending_changes");
    }
    queue("/owners", "POST", R"({"id":"KD-1","name":"Ann","user_id":"U-1"})");
    queue("/owners", "POST", R"({"id":"KD-2","name":"Bo","user_id":"U-1"})");
    hub->set_control(c.control);
    size_t before = hub->changes_and_pulls().size();
    auto r = replay();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(synced(), (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(hub->changes_and_pulls().size(), before + 1);
  }
}

// A path is sealed in the request, so it must reach the hub as queued:
// an id of dots is not folded away on the way.
TEST_F(ReplayTest, APathArrivesAsItWasQueued) {
  // Usual URL clean-up would turn "/owners/.." into "/" and "/owners/./KD-1" into "/owners/KD-1".
  // The path sent would then no longer match the one sealed in the binding.
  queue("/owners/..", "DELETE", R"({"user_id":"U-1"})");
  queue("/owners/./KD-1", "DELETE", R"({"user_id":"U-1"})");
  auto r = replay();
  ASSERT_TRUE(r) << r.error;
  auto seen = hub->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/owners/..");
  EXPECT_EQ(seen[1]["path"], "/owners/./KD-1");
  EXPECT_EQ(seen[1]["binding"]["path"], "/owners/./KD-1");
}

// A change the hub would refuse before reading it (its envelope over the
// route's cap) is settled as that refusal would settle it, unsent: such a
// refusal cannot be bound, so it could be anyone's.
TEST_F(ReplayTest, AChangeTooLargeForTheHubIsMarkedWithoutSendingIt) {
  // In clear the notes take half of kLinkEnvelopeCap. The row is still too large, because the cap
  // is held against the sealed envelope, which is bigger than the payload.
  std::string notes(kLinkEnvelopeCap / 2, 'n');
  queue("/medical_records/M1", "PATCH", R"({"notes":")" + notes + R"(","user_id":"U-1"})");
  queue("/owners", "POST", R"({"id":"KD-1","name":"Ann","user_id":"U-1"})");
  auto r = replay();
  ASSERT_TRUE(r) << r.error;
  // The unsent row counts as settled too, so the result is 2 although a single request went out.
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(synced(), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(heard.take_lines(), std::vector<std::string>{"Permanent replay error (413 Payload Too Large): "
                                                         "/medical_records/M1. Marking as synced to unblock queue."});
  auto seen = hub->changes_and_pulls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/owners");
}

TEST_F(ReplayTest, ALargePayloadIsSealedAsItIsSent) {
  // A little over 3 MiB, so the body is far larger than those of the other rows in this test.
  std::string big(3 * 1024 * 1024 + 5, 'x');
  std::string payload = R"({"filename":"scan.bin","content_base64":")" + big + "\"}";
  queue("/medical_records/M1/attachments", "POST", payload);
  // A small change behind the large one shows that the queue carries on properly after a large
  // body.
  queue("/owners", "POST", "{}");
  auto r = replay();
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(*r, 2);
  auto seen = hub->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["body"], payload);  // opened whole by the stand-in
  EXPECT_EQ(seen[0]["content-type"], "application/json");
}

TEST_F(ReplayTest, SeveralLargePayloadsAreAllDeliveredInOrder) {
  // Sizes around the point where a payload is read in pieces, and pieces
  // that end mid-way; one large payload holds a password whose name
  // straddles two pieces, and must be stored without it once synced.
  auto attachment = [](const std::string& name, size_t size) {
    std::string head = R"({"filename":")" + name + R"(","content_base64":")";
    // The 2 stands for the closing quote and brace, so the whole payload is exactly size bytes
    // long.
    return head + std::string(size - head.size() - 2, 'a') + "\"}";
  };
  // The padding leaves 9 bytes of the first piece, which the quote, comma, quote and "new_pa" fill
  // exactly. The word "password" thus starts at kReplayPiece - 2, with "pa" in one piece and
  // "ssword" in the next; the ASSERT_EQ below guards this arithmetic.
  const std::string head = R"({"user_id":"U-9","pad":")";
  std::string user_row = head + std::string(kReplayPiece - 9 - head.size(), 'a') +  // "new_pa" ends a piece
                         R"(","new_password":"Secret1x","more":")" + std::string(kSealWhileSendingAbove, 'b') + "\"}";
  // Lengths exactly at the threshold, one byte above it and more than twice as long, with a small
  // row among them so that the run has to change between small and large payloads.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/medical_records/M1/attachments", attachment("a.pdf", kSealWhileSendingAbove)},
      {"/owners", R"({"id":"KD-1","name":"Ann","user_id":"U-1"})"},
      {"/medical_records/M1/attachments", attachment("b.pdf", kSealWhileSendingAbove + 1)},
      {"/users/U-9/password", user_row},
      {"/medical_records/M1/attachments", attachment("c.pdf", 2 * kSealWhileSendingAbove + 12345)},
  };
  ASSERT_EQ(user_row.find("password"), kReplayPiece - 2);
  for (const auto& [endpoint, payload] : rows) queue(endpoint, "POST", payload);

  auto r = replay();
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(*r, 5);
  auto seen = hub->requests();
  ASSERT_EQ(seen.size(), rows.size());
  std::vector<std::string> kept;
  {
    auto l = app.lock();
    // Read after the run, because marking a row as synced is also what rewrites its stored
    // payload.
    Stmt st(l.db(), "SELECT payload FROM pending_changes ORDER BY id");
    while (st.step()) kept.push_back(st.text(0));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i]["path"], rows[i].first);
    EXPECT_TRUE(seen[i]["body"] == rows[i].second);  // not printed: megabytes
    // Index 3 is the password row, the one whose stored text may differ from what was sent.
    EXPECT_TRUE(kept[i] == (i == 3 ? without_passwords(rows[i].second) : rows[i].second));
  }
  // Looks at the member itself, since the loop above takes its expected text from
  // without_passwords.
  EXPECT_EQ(nlohmann::json::parse(kept[3])["new_password"], "");
  EXPECT_EQ(synced(), (std::vector<int64_t>{1, 1, 1, 1, 1}));
}

TEST_F(ReplayTest, UnsupportedMethodStopsBeforeSending) {
  queue("/owners", "POST", "{}");
  // The POST ahead of this row is still sent and marked, so a method is judged when its row is
  // reached, not for the whole queue beforehand. The lower-case "post" behind it is not reached.
  queue("/owners", "GET", "{}");
  queue("/owners", "post", "{}");
  auto r = replay();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error, "Replay stopped due to network error: Unsupported method: GET");
  EXPECT_EQ(synced(), (std::vector<int64_t>{1, 0, 0}));
  EXPECT_EQ(hub->requests().size(), 1u);
}

TEST_F(ReplayTest, PayloadThatIsNotJsonIsSentAsItIs) {
  queue("/owners", "POST", "not json");
  // A 400 is a permanent refusal, so an unreadable payload is marked and counted instead of
  // blocking the queue for good.
  hub->set_control({{"write_statuses", {400}}});
  auto r = replay();
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(hub->requests().at(0)["body"], "not json");
  EXPECT_EQ(synced(), std::vector<int64_t>{1});
}

TEST_F(ReplayTest, NoHubAddressOrNoHubStops) {
  queue("/owners", "POST", "{}");
  {
    auto l = app.lock();
    // Without an address the run ends before any request, and the row stays queued for the second
    // attempt below.
    l.db().run("UPDATE network_config SET hub_ip = NULL");
  }
  auto r = replay();
  EXPECT_EQ(r.error, "Replay stopped due to network error: Hub IP not configured");
  EXPECT_TRUE(hub->requests().empty());

  // Now there is an address, but with no hub at that port, so the failure comes from connecting.
  point_at(free_port());
  r = replay();
  ASSERT_FALSE(r);
  // Just the start is compared, as the rest of the message describes the connection failure in
  // words this test does not fix.
  EXPECT_EQ(r.error.rfind("Replay stopped due to network error: Network connection error: ", 0), 0u) << r.error;
  EXPECT_EQ(synced(), std::vector<int64_t>{0});
}

TEST_F(ReplayTest, SyncedRowsKeepNoPasswordInClear) {
  // Together the first three payloads hold the members password_clear, old_password, new_password
  // and temporary_password. The owner has none of them and must be stored unchanged.
  const std::string create = R"({"id":"U-9","username":"vic","password_clear":"Secret1x","role":"vet","user_id":"U-1"})";
  const std::string change = R"({"user_id":"U-9","old_password":"Old1pass","new_password":"New1pass"})";
  const std::string reset = R"({"user_id":"U-1","temporary_password":"Temp1pass"})";
  const std::string owner = R"({"id":"KD-1","name":"Ann","user_id":"U-1"})";
  queue("/users", "POST", create);
  queue("/users/U-9/password", "PATCH", change);
  queue("/users/U-9/reset-password", "POST", reset);
  queue("/owners", "POST", owner);
  auto r = replay();
  ASSERT_TRUE(r) << r.error;

  // The hub got the passwords; the stored rows keep everything else.
  EXPECT_EQ(hub->requests().at(0)["body"], create);
  std::vector<std::string> kept;
  {
    auto l = app.lock();
    Stmt st(l.db(), "SELECT payload FROM pending_changes ORDER BY id");
    while (st.step()) kept.push_back(st.text(0));
  }
  // The values are emptied, but the members stay in place and in order, which comparing the whole
  // text shows.
  EXPECT_EQ(kept, (std::vector<std::string>{
                      R"({"id":"U-9","username":"vic","password_clear":"","role":"vet","user_id":"U-1"})",
                      R"({"user_id":"U-9","old_password":"","new_password":""})",
                      R"({"user_id":"U-1","temporary_password":""})", owner}));
}

TEST_F(ReplayTest, WritesHeldAtStartUpEndTheRunWithoutSending) {
  queue("/owners", "POST", "{}");
  // With writes held, a sent change could not be marked and would be sent again later, so the run
  // has to end before its first request.
  app.rt.state.db->hold_writes("Database check in progress");
  auto r = replay();
  app.rt.state.db->hold_writes(nullptr);
  // The reason given to hold_writes comes back as it is, without the "Replay stopped" words used
  // for network errors.
  EXPECT_EQ(r.error, "Database check in progress");
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_EQ(synced(), std::vector<int64_t>{0});
}

}  // namespace
}  // namespace kestrova
