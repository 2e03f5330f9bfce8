#include "spoke/pull.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

#include "core/clock.h"
#include "spoke/spoke_fixture.h"

namespace kestrova {
namespace {

using nlohmann::ordered_json;
using test::free_port;
using test::kLocalTables;
using test::kSharedTables;

// One row in every list; the pet's owner is missing on purpose (the reload
// does not check references).
ordered_json hub_snapshot() {
  ordered_json s;
  s["users"] = {{{"id", "U-000001"}, {"username", "admin"}, {"hashed_pw", "$2b$12$h"}, {"role", "admin"},
                 {"created_at", 1}, {"password_changed", true}, {"failed_attempts", 0}, {"lockout_until", 0}},
                {{"id", "U-2"}, {"username", "vic"}, {"hashed_pw", "$2b$12$v"}, {"role", "vet"},
                 {"created_at", 2}, {"password_changed", false}, {"failed_attempts", 1}, {"lockout_until", 0}}};
  s["owners"] = {{{"id", "KD-O1"}, {"name", "Ann"}, {"phone", nullptr}, {"created_at", 3}}};
  s["inventory"] = {{{"id", "KD-I1"}, {"name", "Gauze"}, {"item_type", "supply"}, {"stock", 4}, {"unit", "box"}}};
  s["pets"] = {{{"id", "KD-P1"}, {"owner_id", "KD-O1"}, {"name", "Rex"}, {"species", "Dog"}, {"breed", nullptr}},
               {{"id", "KD-P2"}, {"owner_id", "KD-GONE"}, {"name", "Tom"}, {"species", "Cat"}, {"breed", "Tabby"}}};
  s["clinic_queue"] = {{{"id", "KD-Q1"}, {"pet_id", "KD-P1"}, {"status", "waiting"}, {"joined_at", 5}, {"notes", nullptr}}};
  s["appointments"] = {{{"id", "KD-A1"}, {"pet_id", "KD-P1"}, {"title", "Check"}, {"start_time", 6}, {"end_time", 7},
                        {"notes", "n"}}};
  s["medical_records"] = {{{"id", "KD-R1"}, {"pet_id", "KD-P1"}, {"notes", nullptr}, {"date_added", 8},
                           {"attachments", "[]"}}};
  s["invoices"] = {{{"id", "KD-V1"}, {"pet_id", "KD-P1"}, {"total_amount", 12}, {"status", "unpaid"},
                    {"created_at", 9}}};
  s["invoice_items"] = {{{"id", "KD-T1"}, {"invoice_id", "KD-V1"}, {"description", "Visit"}, {"amount", 12.5}}};
  s["prescriptions"] = {{{"id", "KD-X1"}, {"pet_id", "KD-P1"}, {"record_id", nullptr}, {"medication_name", "M"},
                         {"dosage", "1"}, {"frequency", "daily"}, {"duration", "5d"}, {"instructions", nullptr},
                         {"created_at", 10}}};
  s["audit_logs"] = {{{"id", "17"}, {"user_id", "U-2"}, {"action", "create_owner"}, {"target_id", "KD-O1"},
                      {"details", "d"}, {"timestamp", 11}}};
  return s;
}

class PullTest : public test::SpokeTest {
 protected:
  std::optional<std::string> pull(const std::set<std::string>& own_password_changes = {}) {
    return test::failure(pull_from_hub(app.rt.events.get(), *app.rt.state.db, client, print,
                                       app.rt.state.sessions.get(), own_password_changes));
  }

  // The one text a query answers.
  std::string text(const std::string& sql) {
    auto l = app.lock();
    Stmt st(l.db(), sql);
    st.first_row();
    return st.text(0);
  }

  void SetUp() override {
    SpokeTest::SetUp();
    if (IsSkipped()) return;
    // Something of the spoke's own in every table the pull must keep (the
    // change sent already: an unsent one holds the reload back).
    queue("/owners", "POST", R"({"id":"KD-L1"})");
    {
      auto l = app.lock();
      l.db().exec("UPDATE pending_changes SET synced = 1");
    }
    app.ok("create_inventory_item", {{"sessionToken", app.admin_token()}, {"name", "Local gauze"},
                                     {"itemType", "supply"}, {"stock", 1}, {"unit", "box"}});
  }

  // The ids of a picker's answer, joined by blanks.
  static std::string ids(const nlohmann::json& list) {
    std::string out;
    for (const auto& row : list) out += (out.empty() ? "" : " ") + row["id"].get<std::string>();
    return out;
  }

  bool foreign_keys_on() {
    auto l = app.lock();
    Stmt st(l.db(), "PRAGMA foreign_keys");
    st.step();
    return st.int64(0) == 1;
  }
};

TEST_F(PullTest, SnapshotReplacesTheSharedTablesAndNothingElse) {
  std::string local = dump(kLocalTables);
  hub->set_control({{"pull_plain", hub_snapshot().dump()}});
  auto failed = pull();
  ASSERT_FALSE(failed) << *failed;

  EXPECT_EQ(dump(kLocalTables), local);
  std::string shared = dump(kSharedTables);
  for (const char* expected :
       {"users:(U-000001|admin|$2b$12$h|admin|1|1|0|0|)(U-2|vic|$2b$12$v|vet|2|0|1|0|)\n",
        "owners:(KD-O1|Ann|NULL|3|)\n", "inventory:(KD-I1|Gauze|supply|4|box|)\n",
        "pets:(KD-P1|KD-O1|Rex|Dog|NULL|)(KD-P2|KD-GONE|Tom|Cat|Tabby|)\n",
        "invoices:(KD-V1|KD-P1|12.0|unpaid|9|)\n", "invoice_items:(KD-T1|KD-V1|Visit|12.5|)\n",
        "audit_logs:(17|U-2|create_owner|KD-O1|d|11|)\n"})
    EXPECT_NE(shared.find(expected), std::string::npos) << expected << "\nin\n" << shared;
  EXPECT_TRUE(foreign_keys_on());
  EXPECT_EQ(heard.take_events(), std::vector<std::string>{"sync-complete"});
  EXPECT_EQ(heard.take_lines(), std::vector<std::string>{"Successfully pulled data from Hub."});

  auto seen = hub->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], "/sync/pull");
  EXPECT_EQ(seen[0]["body"], "{}");
}

// The desk's unsent work applied again on top of a snapshot in which
// another desk's work arrived: each change through the hub's own writes, one
// the hub's rows no longer allow left out (it stays queued for the hub),
// no audit row of the desk's, nothing queued or marked; and the same again
// at the next pull.
TEST_F(PullTest, UnsentWorkStaysInViewOnTopOfTheSnapshot) {
  hub->set_control({{"pull_plain", hub_snapshot().dump()}});
  ASSERT_EQ(pull(), std::nullopt);
  std::string token = app.admin_token();
  auto owner = app.ok("create_owner", {{"sessionToken", token}, {"name", "Desk"}, {"phone", nullptr}, {"createdAt", 1}});
  auto pet = app.ok("create_pet", {{"sessionToken", token}, {"ownerId", owner}, {"name", "Rex"}, {"species", "dog"},
                                   {"breed", nullptr}});
  app.ok("update_owner", {{"sessionToken", token}, {"id", "KD-O1"}, {"name", "Ann Desk"}, {"phone", "1"}});
  app.ok("update_inventory_stock", {{"sessionToken", token}, {"id", "KD-I1"}, {"change", -3}});
  app.ok("delete_appointment", {{"sessionToken", token}, {"id", "KD-A1"}});
  auto waiting = app.ok("create_queue_item", {{"sessionToken", token}, {"petId", "KD-P1"}, {"notes", nullptr},
                                              {"joinedAt", 2}});
  // An upload (its file on disk already; only the head of its payload is
  // read) and a deletion of a listed file.
  queue("/medical_records/KD-R1/attachments", "POST",
        R"({"filename":"scan \"1\".pdf","content_base64":")" + std::string(64 * 1024, 'A') + "\"}");
  queue("/medical_records/KD-R1/attachments/old.pdf", "DELETE", R"({"user_id":"U-000001"})");

  // Meanwhile on the hub: another desk's owner, and stock used elsewhere,
  // so the desk's -3 no longer fits.
  auto snap = hub_snapshot();
  snap["owners"].push_back({{"id", "KD-O9"}, {"name", "Other desk"}, {"phone", nullptr}, {"created_at", 4}});
  snap["inventory"][0]["stock"] = 2;
  snap["medical_records"][0]["attachments"] = R"([{"date_added":1,"id":"a","name":"old.pdf"}])";
  hub->set_control({{"pull_plain", snap.dump()}});
  std::string queued = dump({"pending_changes"});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(pull(), std::nullopt);
    std::string shared = dump(kSharedTables);
    std::string o = owner.get<std::string>();
    for (const std::string& expected : std::vector<std::string>{
             "(KD-O9|Other desk|NULL|4|)", "(" + o + "|Desk|NULL|1|)", "(KD-O1|Ann Desk|1|3|)",
             "(" + pet.get<std::string>() + "|" + o + "|Rex|dog|NULL|)", "(KD-I1|Gauze|supply|2|box|)",
             "(" + waiting.get<std::string>() + "|KD-P1|waiting|2|NULL|)",
          "audit_logs:(17|U-2|create_owner|KD-O1|d|11|)\n"})
      EXPECT_NE(shared.find(expected), std::string::npos) << expected << "\nin\n" << shared;
    EXPECT_EQ(shared.find("(KD-A1|"), std::string::npos) << shared;
    auto listed = nlohmann::json::parse(text("SELECT attachments FROM medical_records WHERE id = 'KD-R1'"));
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["name"], "scan \"1\".pdf");
    EXPECT_EQ(dump({"pending_changes"}), queued);
    EXPECT_TRUE(foreign_keys_on());
    // The pickers find the hub's rows and the desk's on top, as they read
    // now, through the index.
    ASSERT_TRUE(test::wait_for_search_index(*app.rt.state.db));
    EXPECT_EQ(ids(app.ok("find_pets", {{"sessionToken", token}, {"search", "REX DESK"}})),
              "KD-P1 " + pet.get<std::string>());
    EXPECT_EQ(ids(app.ok("find_pets", {{"sessionToken", token}, {"search", "tabby"}})), "KD-P2");
    EXPECT_EQ(ids(app.ok("find_owners", {{"sessionToken", token}, {"search", "other desk"}})), "KD-O9");
    EXPECT_EQ(ids(app.ok("find_owners", {{"sessionToken", token}, {"search", "ann"}})), "KD-O1");
  }
}

// A pull that fails leaves the pickers' index as it was, with the rows.
TEST_F(PullTest, FailedPullLeavesThePickersFindingWhatTheyFound) {
  hub->set_control({{"pull_plain", hub_snapshot().dump()}});
  ASSERT_EQ(pull(), std::nullopt);
  auto dup_users = hub_snapshot();
  dup_users["users"][1]["username"] = "admin";
  dup_users["pets"][0]["name"] = "Fido";
  hub->set_control({{"pull_plain", dup_users.dump()}});
  ASSERT_TRUE(pull());
  std::string token = app.admin_token();
  ASSERT_TRUE(test::wait_for_search_index(*app.rt.state.db));
  EXPECT_EQ(ids(app.ok("find_pets", {{"sessionToken", token}, {"search", "rex"}})), "KD-P1");
  EXPECT_EQ(ids(app.ok("find_pets", {{"sessionToken", token}, {"search", "fido"}})), "");
  EXPECT_EQ(ids(app.ok("find_owners", {{"sessionToken", token}, {"search", "ann"}})), "KD-O1");
}

// The hub deleted an owner (and so its pet and everything of the pet) while
// the desk's changes that name them wait: each is left out of the desk's
// view as the hub's foreign keys will refuse it, its stock deduction with
// it, and stays queued; a change whose parent is there still goes in.
TEST_F(PullTest, ChangesWhoseParentTheHubDeletedAreLeftOut) {
  hub->set_control({{"pull_plain", hub_snapshot().dump()}});
  ASSERT_EQ(pull(), std::nullopt);
  std::string token = app.admin_token();
  app.ok("create_pet", {{"sessionToken", token}, {"ownerId", "KD-O1"}, {"name", "Orphan"}, {"species", "dog"},
                        {"breed", nullptr}});
  app.ok("create_queue_item", {{"sessionToken", token}, {"petId", "KD-P1"}, {"notes", nullptr}, {"joinedAt", 2}});
  app.ok("create_appointment", {{"sessionToken", token}, {"petId", "KD-P1"}, {"title", "Later"}, {"startTime", 3},
                                {"endTime", 4}, {"notes", nullptr}});
  app.ok("create_medical_record", {{"sessionToken", token}, {"petId", "KD-P1"}, {"notes", "seen"}, {"dateAdded", 5},
                                   {"administeredItems", ordered_json::array({ordered_json::array({"KD-I1", 1})})}});
  app.ok("create_prescription", {{"sessionToken", token}, {"petId", "KD-P2"}, {"recordId", "KD-R1"},
                                 {"medicationName", "M"}, {"dosage", "1"}, {"frequency", "daily"},
                                 {"duration", "5"}, {"instructions", nullptr}, {"inventoryItemId", "KD-I1"},
                                 {"quantity", 1}});
  app.ok("create_invoice", {{"sessionToken", token}, {"petId", "KD-P1"}, {"items", ordered_json::array({ordered_json::array({"Visit", 5.0})})}});
  auto kept = app.ok("create_queue_item", {{"sessionToken", token}, {"petId", "KD-P2"}, {"notes", "kept"},
                                           {"joinedAt", 6}});
  EXPECT_EQ(test::count(app, "SELECT stock FROM inventory WHERE id = 'KD-I1'"), 2);

  // The hub: KD-O1 deleted with its pet KD-P1 and all of KD-P1's rows;
  // KD-P2 now belongs to an owner the hub holds.
  auto snap = hub_snapshot();
  snap["owners"][0] = {{"id", "KD-O9"}, {"name", "Tom's owner"}, {"phone", nullptr}, {"created_at", 4}};
  snap["pets"] = ordered_json::array({snap["pets"][1]});
  snap["pets"][0]["owner_id"] = "KD-O9";
  for (const char* t : {"clinic_queue", "appointments", "medical_records", "invoices", "invoice_items",
                        "prescriptions"})
    snap[t] = ordered_json::array();
  hub->set_control({{"pull_plain", snap.dump()}});
  std::string queued = dump({"pending_changes"});
  ASSERT_EQ(pull(), std::nullopt);

  EXPECT_EQ(test::count(app, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  EXPECT_EQ(test::count(app, "SELECT COUNT(*) FROM pets"), 1);
  EXPECT_EQ(text("SELECT GROUP_CONCAT(id) FROM clinic_queue"), kept.get<std::string>());
  for (const char* t : {"appointments", "medical_records", "invoices", "invoice_items", "prescriptions"})
    EXPECT_EQ(test::count(app, std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  EXPECT_EQ(test::count(app, "SELECT stock FROM inventory WHERE id = 'KD-I1'"), 4) << "the hub's stock, no more";
  EXPECT_EQ(dump({"pending_changes"}), queued);
}

// Changes whose answers were lost: the hub took them, the desk holds them
// unsent. The pull names the desk's unsent change ids, and those the hub
// says it took for the same route are settled as the replay would settle
// them (password cleared; the user's own new hash keeps the sign-in), not
// applied again on a snapshot that holds them already. One the hub took
// for another route, or answered otherwise, stays queued and applied.
TEST_F(PullTest, ChangesTheHubRecordedAreNotAppliedTwice) {
  hub->set_control({{"pull_plain", hub_snapshot().dump()}});
  ASSERT_EQ(pull(), std::nullopt);
  std::string vic = app.session_for("U-2");
  {
    auto l = app.lock();
    l.db().exec("UPDATE users SET password_changed = 1 WHERE id = 'U-2'");
  }
  std::string token = app.admin_token();
  app.ok("update_inventory_stock", {{"sessionToken", token}, {"id", "KD-I1"}, {"change", -1}});
  queue("/auth/change_password", "POST", R"({"new_password":"New1pass","old_password":"Old1pass","user_id":"U-2"})");
  app.ok("update_owner", {{"sessionToken", token}, {"id", "KD-O1"}, {"name", "Ann Desk"}, {"phone", nullptr}});
  app.ok("update_inventory_stock", {{"sessionToken", token}, {"id", "KD-I1"}, {"change", -2}});
  std::vector<std::string> ids;
  {
    auto l = app.lock();
    Stmt st(l.db(), "SELECT change_id FROM pending_changes WHERE synced = 0 ORDER BY id");
    while (st.step()) ids.push_back(st.text(0));
  }
  ASSERT_EQ(ids.size(), 4u);

  // The hub took the first stock change and the password change; the
  // owner's id it recorded for another path; the last change it has not.
  auto snap = hub_snapshot();
  snap["inventory"][0]["stock"] = 3;
  snap["users"][1]["hashed_pw"] = "$2b$12$hub";
  snap["users"][1]["password_changed"] = true;
  snap["recorded_changes"] = {
      {{"change_id", ids[0]}, {"method", "PATCH"}, {"path", "/inventory/KD-I1"}, {"status", 200}},
      {{"change_id", ids[1]}, {"method", nullptr}, {"path", nullptr}, {"status", 200}},
      {{"change_id", ids[2]}, {"method", "PATCH"}, {"path", "/owners/KD-O2"}, {"status", 200}}};
  hub->set_control({{"pull_plain", snap.dump()}});
  ASSERT_EQ(pull(), std::nullopt);

  auto sent = hub->requests().back();
  EXPECT_EQ(sent["path"], "/sync/pull");
  EXPECT_EQ(nlohmann::json::parse(sent["body"].get<std::string>())["unsent_change_ids"], ids);
  EXPECT_EQ(synced(), (std::vector<int64_t>{1, 1, 1, 0, 0}));
  EXPECT_EQ(test::count(app, "SELECT stock FROM inventory WHERE id = 'KD-I1'"), 1) << "3, less the unsent 2";
  EXPECT_EQ(text("SELECT name FROM owners WHERE id = 'KD-O1'"), "Ann Desk");
  EXPECT_EQ(text("SELECT payload FROM pending_changes WHERE endpoint = '/auth/change_password'"),
            R"({"new_password":"","old_password":"","user_id":"U-2"})");
  EXPECT_TRUE(app.rt.state.sessions->valid_session(vic, std::chrono::system_clock::now()).has_value());
}

// A password reset, a demotion or a deletion on the hub ends the user's
// sign-ins on the desk at the next pull, as does a password change made
// elsewhere; a user's own change from this desk does not, whether the hub
// has it (its hash of the same password differs) or not yet. Other users
// keep theirs.
TEST_F(PullTest, SessionsOfAccountsTheHubChangedEnd) {
  auto& sessions = *app.rt.state.sessions;
  auto now = std::chrono::system_clock::now();
  struct Case {
    const char* user;
    const char* desk_hash;
    const char* role;
    const char* hub_hash;  // null: gone from the hub
    const char* hub_role;
    bool changed_flag;  // the hub's row marks the password changed by its user
    bool ends;
  } cases[] = {
      {"U-2", "$2b$12$v", "vet", "$2b$12$v", "vet", false, false},         // as the snapshot has it
      {"U-3", "$2b$12$old", "vet", "$2b$12$reset", "vet", false, true},    // reset
      {"U-4", "$2b$12$w", "staff", "$2b$12$w", "vet", true, true},         // another role
      {"U-5", "$2b$12$x", "vet", nullptr, nullptr, true, true},            // deleted
      {"U-6", "$2b$12$desk", "vet", "$2b$12$hub", "vet", true, false},     // own change, taken by the hub
      {"U-7", "$2b$12$a", "vet", "$2b$12$b", "vet", true, true},           // changed on another desk
      {"U-8", "$2b$12$mine", "vet", "$2b$12$before", "vet", true, false},  // own change, not sent yet
  };
  ordered_json snap = hub_snapshot();
  {
    auto l = app.lock();
    for (const auto& c : cases) {
      l.db().run("INSERT OR REPLACE INTO users (id, username, hashed_pw, role, created_at) VALUES (?1, ?1, ?2, ?3, 1)",
                 {c.user, c.desk_hash, c.role});
      if (c.hub_hash && std::string(c.user) != "U-2")
        snap["users"].push_back({{"id", c.user}, {"username", c.user}, {"hashed_pw", c.hub_hash},
                                 {"role", c.hub_role}, {"created_at", 1}, {"password_changed", c.changed_flag},
                                 {"failed_attempts", 0}, {"lockout_until", 0}});
    }
  }
  queue("/auth/change_password", "POST", R"({"new_password":"New1pass","old_password":"Old1pass","user_id":"U-8"})");
  for (const auto& c : cases) sessions.insert(std::string("T-") + c.user, Session{c.user, now, false});
  hub->set_control({{"pull_plain", snap.dump()}});
  ASSERT_EQ(pull({"U-6", "U-8"}), std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(sessions.valid_session(std::string("T-") + c.user, now).has_value(), !c.ends);
  }
  // The unsent change keeps the desk's own hash, marked changed.
  EXPECT_EQ(text("SELECT hashed_pw || password_changed FROM users WHERE id = 'U-8'"), "$2b$12$mine1");
}

// The sign-ins a pull ends end at the moment the desk's clinic changes: a
// command sent meanwhile with the session of a user gone from the hub is
// answered as before the pull or told its session is gone, never that its
// user cannot be found; the sessions of users the hub keeps go on.
TEST_F(PullTest, ACommandDuringAPullIsNeverToldItsUserIsGone) {
  ordered_json snap = hub_snapshot();
  hub->set_control({{"pull_plain", snap.dump()}});
  ASSERT_EQ(pull(), std::nullopt);  // the desk's accounts are the hub's from here on
  std::string admin = app.admin_token(), vic = app.session_for("U-2");
  // Each pull takes away a user of the desk's own, whose sessions end.
  for (int round = 0; round < 8; ++round) {
    std::string leaver = app.add_user("leaver_" + std::to_string(round), "vet");
    std::string gone = app.session_for(leaver), gone_too = app.session_for(leaver);
    test::CommandRacers racers(app, {gone, admin, gone_too, vic}, 4);
    racers.wait_for_answers(1);
    ASSERT_EQ(pull(), std::nullopt);
    racers.wait_for_answers(1);
    racers.stop();
    test::expect_sessions_after_change(app, racers, {gone, gone_too}, {admin, vic});
  }
}

TEST_F(PullTest, EmptySnapshotEmptiesTheSharedTables) {
  ordered_json empty = ordered_json::object();
  for (const auto& t : kSharedTables) empty[t] = ordered_json::array();
  hub->set_control({{"pull_plain", empty.dump()}});
  ASSERT_FALSE(pull());
  for (const auto& t : kSharedTables) EXPECT_EQ(test::count(app, "SELECT COUNT(*) FROM " + t), 0) << t;
}

TEST_F(PullTest, FailedPullLeavesEveryTableAsItWas) {
  auto dup_users = hub_snapshot();
  dup_users["users"][1]["username"] = "admin";
  auto null_attachments = hub_snapshot();
  null_attachments["medical_records"][0]["attachments"] = nullptr;
  auto bad_kind = hub_snapshot();
  bad_kind["inventory"][0]["stock"] = 4.0;
  // The database refuses a row before the text's own fault: the text's
  // fault is the answer, as when the text is read before any row is written.
  auto refused_then_bad = dup_users;
  refused_then_bad["audit_logs"][0]["timestamp"] = "11";
  auto other_key = encrypt_payload(hub_snapshot().dump(), "KR-OTHER-0000");
  std::string wrong_nonce = R"({"nonce":"00","ciphertext":")" + other_key->ciphertext + "\"}";

  struct Case {
    const char* what;
    ordered_json control;
    std::string error_start;
  };
  const Case cases[] = {
      {"malformed snapshot", {{"pull_plain", "{\"users\":["}}, "Failed to parse SyncData: "},
      {"wrong kind", {{"pull_plain", bad_kind.dump()}}, "Failed to parse SyncData: invalid type: floating point"},
      {"refused", {{"pull_status", 401}}, "Hub returned error: 401 Unauthorized"},
      {"hub failure", {{"pull_status", 500}}, "Hub returned error: 500 Internal Server Error"},
      {"not an envelope", {{"pull_raw", "[1,2"}}, "Failed to parse response: "},
      {"other key", {{"pull_raw", serialize_envelope(*other_key)}},
       "Failed to decrypt response: Decryption failed (Authentication Tag Mismatch)"},
      {"short nonce", {{"pull_raw", wrong_nonce}},
       "Failed to decrypt response: Decryption failed (Authentication Tag Mismatch)"},
      {"duplicate user name", {{"pull_plain", dup_users.dump()}}, "UNIQUE constraint failed: users.username"},
      {"null attachments", {{"pull_plain", null_attachments.dump()}},
       "NOT NULL constraint failed: medical_records.attachments"},
      {"refused row, then a fault in the text", {{"pull_plain", refused_then_bad.dump()}},
       "Failed to parse SyncData: invalid type: string \"11\", expected i64"},
  };
  std::string before = dump(kSharedTables) + dump(kLocalTables);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hub->set_control(c.control);
    auto failed = pull();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->rfind(c.error_start, 0), 0u) << *failed;
    EXPECT_EQ(dump(kSharedTables) + dump(kLocalTables), before);
    EXPECT_TRUE(foreign_keys_on());
  }
  EXPECT_TRUE(heard.take_events().empty());
}

// A pull needs room for the answer it receives and a small margin, not a
// fixed gigabyte: a small clinic's snapshot goes in on a nearly full disk;
// one the disk cannot keep is refused with nothing changed. (The disk's
// free space is the test setting's.)
TEST_F(PullTest, APullFitsTheDiskItHas) {
  const uint64_t margin = uint64_t{64} << 20;
  struct Case {
    uint64_t free;
    const char* error;  // none: pulled
  } cases[] = {
      {uint64_t{199} << 20, nullptr},
      {margin + 1024, "Failed to parse response: the answer is larger than the disk can keep (64 MiB free, 70 MiB needed)"},
      {0, "Failed to parse response: the answer is larger than the disk can keep (0 MiB free, 70 MiB needed)"},
      {uint64_t{70} << 20, nullptr},  // the room it names is enough
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    auto snap = hub_snapshot();
    snap["owners"][0]["name"] = "Ann " + std::to_string(c.free);
    hub->set_control({{"pull_plain", snap.dump()}});
    std::string before = dump(kSharedTables);
    setenv("KESTROVA_TEST_DISK_FREE", std::to_string(c.free).c_str(), 1);
    auto failed = pull();
    unsetenv("KESTROVA_TEST_DISK_FREE");
    EXPECT_EQ(failed.value_or("pulled"), c.error ? c.error : "pulled");
    if (c.error)
      EXPECT_EQ(dump(kSharedTables), before);
    else
      EXPECT_EQ(text("SELECT name FROM owners WHERE id = 'KD-O1'"), "Ann " + std::to_string(c.free));
  }
}

TEST_F(PullTest, NoHubAddressOrNoHub) {
  {
    auto l = app.lock();
    l.db().run("UPDATE network_config SET hub_ip = NULL");
  }
  EXPECT_EQ(pull().value_or(""), "Hub IP not configured");
  point_at(free_port());
  auto failed = pull();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->rfind("Network error: ", 0), 0u) << *failed;
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(PullTest, ForcedSyncPullsOnASpokeOnly) {
  hub->set_control({{"pull_plain", hub_snapshot().dump()}});
  EXPECT_TRUE(app.call("force_initial_sync", nlohmann::ordered_json::object()).ok);
  EXPECT_EQ(test::count(app, "SELECT COUNT(*) FROM pets"), 2);
  EXPECT_EQ(heard.take_events(), std::vector<std::string>{"sync-complete"});

  hub->set_control({{"pull_status", 500}});
  EXPECT_EQ(app.err("force_initial_sync", nlohmann::ordered_json::object()),
            "Hub returned error: 500 Internal Server Error");
  point_at(hub->port(), "standalone");
  EXPECT_EQ(app.err("force_initial_sync", nlohmann::ordered_json::object()),
            "Action blocked: Only a Spoke can sync from a Hub.");
  EXPECT_EQ(test::count(app, "SELECT COUNT(*) FROM pets"), 2);
}

// Also through an unsent password change applied again (the write lifts
// the lock as it did when it was made, not the lock counted since).
TEST_F(PullTest, LocalLockoutOutlivesThePull) {
  auto snap = hub_snapshot();
  snap["users"][1]["failed_attempts"] = 1;
  snap["users"][1]["lockout_until"] = 100;
  {
    auto l = app.lock();
    l.db().run("INSERT INTO users (id, username, hashed_pw, role, created_at, failed_attempts, lockout_until) "
               "VALUES ('U-2', 'vic', 'x', 'vet', 2, 5, 50)");
    l.db().run("UPDATE users SET failed_attempts = 0, lockout_until = 999 WHERE id = 'U-000001'");
  }
  queue("/auth/change_password", "POST", R"({"new_password":"New1pass","old_password":"Old1pass","user_id":"U-2"})");
  hub->set_control({{"pull_plain", snap.dump()}});
  ASSERT_FALSE(pull());
  std::string users = dump({"users"});
  EXPECT_NE(users.find("(U-000001|admin|$2b$12$h|admin|1|1|0|999|)"), std::string::npos) << users;
  EXPECT_NE(users.find("(U-2|vic|x|vet|2|1|5|100|)"), std::string::npos) << users;
}

// A lockout the hub's file carries far ahead (a clock that ran ahead) is
// held to a lock's length, as sign-in holds the desk's own, or each pull
// would bring it back.
TEST_F(PullTest, AHubLockoutFarAheadEndsWithinALocksLength) {
  auto snap = hub_snapshot();
  snap["users"][1]["failed_attempts"] = 5;
  snap["users"][1]["lockout_until"] = std::numeric_limits<int64_t>::max();
  hub->set_control({{"pull_plain", snap.dump()}});
  int64_t before = unix_seconds().value();
  ASSERT_FALSE(pull());
  int64_t until = test::count(app, "SELECT lockout_until FROM users WHERE id = '" +
                                       snap["users"][1]["id"].get<std::string>() + "'");
  EXPECT_GE(until, before + 900);
  EXPECT_LE(until, unix_seconds().value() + 900);
}

TEST_F(PullTest, TransferThatStallsAfterTheStatusIsAParseFailure) {
  // A hub that sends its status and headers and then nothing more.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  listen(s, 1);
  std::thread stall([s] {
    int c = accept(s, nullptr, nullptr);
    char buf[4096];
    (void)!read(c, buf, sizeof buf);
    const char head[] = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{";
    (void)!write(c, head, sizeof head - 1);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    close(c);
  });
  point_at(ntohs(a.sin_port));
  HttpLimits slow;
  slow.connect = std::chrono::seconds(1);
  slow.low_speed_bytes = 1;
  slow.low_speed_time = std::chrono::seconds(1);
  HttpClient impatient(slow);
  auto failed = test::failure(pull_from_hub(app.rt.events.get(), *app.rt.state.db, impatient, print));
  stall.join();
  close(s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->rfind("Failed to parse response: ", 0), 0u) << *failed;
}

TEST_F(PullTest, WritesHeldAtStartUpLeaveTheTablesAlone) {
  std::string before = dump(kSharedTables);
  hub->set_control({{"pull_plain", hub_snapshot().dump()}});
  app.rt.state.db->hold_writes("Database check in progress");
  auto failed = pull();
  app.rt.state.db->hold_writes(nullptr);
  EXPECT_EQ(failed.value_or(""), "Database check in progress");
  EXPECT_EQ(dump(kSharedTables), before);
  EXPECT_TRUE(heard.take_events().empty());
}

}  // namespace
}  // namespace kestrova
