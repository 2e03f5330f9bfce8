// What stands between a spoke and its hub cannot make anything count that
// the hub did not answer to that very request: a recorded answer, an old
// snapshot, a change sent elsewhere or under another id, an envelope
// captured and sent again weeks or an hour later. A real hub process (its
// clock from a file), drop_proxy.py between, and the spoke in this process.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <future>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/db.h"
#include "hub/hub_client.h"
#include "spoke/probe.h"
#include "spoke/pull.h"
#include "spoke/replay.h"
#include "support/process.h"
#include "support/test_support.h"

namespace kestrova::test {
namespace {

using njson = nlohmann::json;
using namespace std::chrono_literals;

const char* kHubRows = R"SQL(
INSERT INTO users (id, username, hashed_pw, role, created_at, password_changed)
  SELECT 'U-VETD', 'vetdesk', hashed_pw, 'vet', 5, 1 FROM users WHERE id = 'U-000001';
INSERT INTO inventory VALUES ('V1', 'Rabies vaccine', 'vaccine', 50, 'doses'),
                             ('V2', 'Insulin', 'medication', 30, 'vials');
)SQL";

class LinkBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_port = free_port();
    hub_data = prepare_hub_folder(hub_home.path, hub_port);
    Db::open(hub_data / "kestrova.db").exec(kHubRows);
    start_hub();
    set_proxy(njson::object());
    proxy = std::make_unique<Process>(
        std::vector<std::string>{"python3", std::string(KESTROVA_SOURCE_DIR) + "/tests/hubspoke/drop_proxy.py",
                                 "--hub-port", std::to_string(hub_port), "--control", control.string()},
        std::map<std::string, std::string>{});
    std::string listening = proxy->wait_for_line("port ");
    ASSERT_NE(listening, "") << proxy->read_stderr();
    config.mode = "spoke";
    config.hub_ip = "127.0.0.1";
    config.hub_port = static_cast<uint16_t>(std::stoi(listening.substr(5)));
    config.auth_token = kHubToken;
    {
      auto l = spoke->lock();
      l.db().run("UPDATE network_config SET mode = 'spoke', hub_ip = '127.0.0.1', hub_port = ?1, auth_token = ?2",
                 {int64_t{config.hub_port}, kHubToken});
      l.db().run("UPDATE settings SET machine_id = 'BIND-0001'");
    }
    ASSERT_TRUE(online());
    ASSERT_EQ(failure(pull()), std::nullopt);
    vet = spoke->session_for("U-VETD");
  }

  void start_hub() {
    hub = std::make_unique<Process>(std::vector<std::string>{KESTROVA_BIN, "--headless", "--port", "0"},
                                    std::map<std::string, std::string>{{"XDG_DATA_HOME", hub_home.path.string()},
                                                                       {"TMPDIR", hub_home.path.string()},
                                                                       {"KESTROVA_HEADLESS_KEY", "k"},
                                                                       {"KESTROVA_TEST_CLOCK_FILE", clock.string()}});
    ASSERT_NE(hub->wait_for_line("Embedded HTTP Server listening on "), "") << hub->read_stderr();
  }
  void restart_hub() {
    hub.reset();
    start_hub();
  }
  // The hub's clock this many seconds ahead of the real one.
  void hub_clock_ahead(int64_t seconds) { std::ofstream(clock) << std::time(nullptr) + seconds << "\n"; }
  // The hub's clock the real one again.
  void hub_clock_true() { std::ofstream(clock, std::ios::trunc); }

  void set_proxy(const njson& c) {
    std::ofstream(control.string() + ".tmp") << c.dump();
    fs::rename(control.string() + ".tmp", control);
  }
  std::vector<njson> recorded() {
    std::vector<njson> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) out.push_back(njson::parse(line));
    return out;
  }
  // The last request that passed as `line` ("PATCH /inventory/V1"), sent
  // to the hub again as it was.
  long resend(const std::string& line) {
    auto all = recorded();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      njson& r = *it;
      if (r.contains("copy_of") || r["method"].get<std::string>() + " " + r["path"].get<std::string>() != line)
        continue;
      std::vector<std::string> headers;
      for (auto& [k, v] : r["headers"].items()) headers.push_back(k + ": " + v.get<std::string>());
      return http_request(r["method"], "http://127.0.0.1:" + std::to_string(hub_port) + r["path"].get<std::string>(),
                          r["body"], headers)
          .status;
    }
    ADD_FAILURE() << "nothing recorded for " << line;
    return 0;
  }

  bool online() { return static_cast<bool>(probe_hub(config, "BIND-0001", &client)); }
  Status pull() { return pull_from_hub(nullptr, *spoke->rt.state.db, client, [](const std::string&) {}); }
  Result<int64_t> replay() {
    return replay_pending_changes(nullptr, *spoke->rt.state.db, client, [](const std::string&) {});
  }
  void change_stock(const std::string& id, int change) {
    spoke->ok("update_inventory_stock", {{"id", id}, {"change", change}, {"sessionToken", vet}});
  }
  int64_t hub_stock(const std::string& id) {
    Db db = Db::open_read_only(hub_data / "kestrova.db");
    Stmt st(db, "SELECT stock FROM inventory WHERE id = ?1");
    st.bind(1, id);
    return st.step() ? st.int64(0) : -1;
  }
  std::vector<int64_t> synced() {
    std::vector<int64_t> out;
    auto l = spoke->lock();
    Stmt st(l.db(), "SELECT synced FROM pending_changes ORDER BY id");
    while (st.step()) out.push_back(st.int64(0));
    return out;
  }
  int64_t spoke_owners() { return count(*spoke, "SELECT COUNT(*) FROM owners"); }

  TempDir hub_home, work;
  fs::path hub_data, control = work.path / "control.json", record = work.path / "passed.jsonl",
                     clock = work.path / "clock";
  uint16_t hub_port = 0;
  std::unique_ptr<Process> hub, proxy;
  std::unique_ptr<TestApp> spoke{[] {
    setenv("KESTROVA_HUB_MONITOR_MS", "86400000", 1);  // only the test drives this spoke
    return new TestApp;
  }()};
  NetworkConfig config;
  HttpClient client{HttpLimits::whole_request(std::chrono::seconds(30))};
  std::string vet;
};

// A proxy that recorded the hub's answers, then answers alone with them:
// the ping's answer for the ping and every POST, a bare 200 for the rest.
TEST_F(LinkBinding, ARecordedPingAnswerIsNotTheHub) {
  set_proxy({{"record", record.string()}});
  ASSERT_TRUE(online());
  njson ping;
  for (auto& r : recorded())
    if (r["path"] == "/sync/ping") ping = {{"status", r["status"]}, {"headers", r["answer_headers"]}, {"body", r["answer"]}};
  ASSERT_FALSE(ping.is_null());
  njson bare = {{"status", 200}, {"headers", {{"X-Link-Answer", ping["headers"]["X-Link-Answer"]}}}};
  set_proxy({{"serve", {{"*", ping}, {"PATCH /inventory/V1", bare}}}});

  EXPECT_FALSE(online());
  change_stock("V1", -4);
  spoke->ok("create_owner", {{"name", "Never reached"}, {"phone", nullptr}, {"createdAt", 1}, {"sessionToken", vet}});
  auto r = replay();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error, "Replay stopped due to network error: The hub's answer is not bound to this change (is it the "
                     "clinic's hub?)");
  EXPECT_EQ(synced(), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(hub_stock("V1"), 50);
}

// A snapshot recorded earlier and served after the hub moved on does not
// roll the desk back.
TEST_F(LinkBinding, AnOldSnapshotIsNotTaken) {
  set_proxy({{"record", record.string()}});
  ASSERT_EQ(failure(pull()), std::nullopt);
  njson old;
  for (auto& r : recorded())
    if (r["path"] == "/sync/pull") old = {{"status", r["status"]}, {"headers", r["answer_headers"]}, {"body", r["answer"]}};
  Db::open(hub_data / "kestrova.db").exec("INSERT INTO owners VALUES ('O-NEW', 'Added later', NULL, 5)");
  set_proxy(njson::object());
  ASSERT_EQ(failure(pull()), std::nullopt);
  ASSERT_EQ(spoke_owners(), 1);

  set_proxy({{"serve", {{"GET /sync/pull", old}}}});
  EXPECT_EQ(failure(pull()), "Failed to decrypt response: the answer is not the hub's answer to this pull");
  EXPECT_EQ(spoke_owners(), 1);
}

// A change sent on its way altered: elsewhere, under another id, without
// its id and its answer lost again and again, with a clear header
// rewritten, its envelope sent again at once after its answer was lost, an
// upload's envelope copied while the hub handles the original. Each replay
// is one monitor pass; the change counts once, on the route it was made
// for, or not at all, and nothing outside its binding decides its answer.
TEST_F(LinkBinding, AChangeCountsOnceWhereItWasMadeWhateverThePathDoes) {
  // An id the hub answered before, for another change.
  set_proxy({{"record", record.string()}});
  change_stock("V2", -1);
  ASSERT_TRUE(replay());
  std::string answered_id = recorded().back()["headers"]["X-Change-ID"];

  // An owner's record, sent; then a 2 MiB scan added and deleted, queued,
  // while another writer holds the hub's database for half a second, so
  // the upload's copies arrive while the hub is still handling it.
  std::string record_id, scan_name;
  std::thread busy_hub;
  auto upload_then_delete = [&] {
    auto id = [](const njson& a) { return a.is_string() ? a.get<std::string>() : a["id"].get<std::string>(); };
    std::string owner = id(spoke->ok("create_owner", {{"name", "Scan Owner"}, {"phone", nullptr}, {"createdAt", 1},
                                                      {"sessionToken", vet}}));
    std::string pet = id(spoke->ok("create_pet", {{"ownerId", owner}, {"name", "Rex"}, {"species", "dog"},
                                                  {"breed", nullptr}, {"sessionToken", vet}}));
    record_id = id(spoke->ok("create_medical_record", {{"petId", pet}, {"notes", "x-ray"}, {"dateAdded", 1},
                                                       {"administeredItems", njson::array()}, {"sessionToken", vet}}));
    ASSERT_TRUE(replay());
    fs::path scan = work.path / "scan.png";
    std::string bytes(2 * 1024 * 1024, 's');
    std::ofstream(scan, std::ios::binary) << bytes;
    spoke->dialogs.push_answers({scan.string()});
    scan_name = spoke->ok("select_and_copy_attachment", {{"recordId", record_id}, {"sessionToken", vet}});
    std::string attachment;
    {
      auto l = spoke->lock();
      Stmt st(l.db(), "SELECT attachments FROM medical_records WHERE id = ?1");
      st.bind(1, record_id);
      ASSERT_TRUE(st.step());
      attachment = njson::parse(st.text(0))[0]["id"];
    }
    spoke->ok("delete_attachment", {{"recordId", record_id}, {"attachmentId", attachment}, {"sessionToken", vet}});
    std::promise<void> held;
    busy_hub = std::thread([&] {
      Db db = Db::open(hub_data / "kestrova.db");
      db.exec("BEGIN IMMEDIATE");
      held.set_value();
      std::this_thread::sleep_for(500ms);
      db.exec("COMMIT");
    });
    held.get_future().wait();
  };
  // Every copy is answered from the record or refused (each within the
  // wait for its original); none lists the scan again.
  const std::vector<int> delays = {0, 5, 15, 40, 80, 150};
  auto copies = [&] {
    std::vector<njson> out;
    for (auto& r : recorded())
      if (r.contains("copy_of")) out.push_back(r);
    return out;
  };
  auto scan_stays_deleted = [&] {
    busy_hub.join();
    until([&] { return copies().size() >= delays.size(); });
    EXPECT_EQ(copies().size(), delays.size());
    for (auto& r : copies()) EXPECT_TRUE(r["status"] == 200 || r["status"] == 401) << r.dump();
    Db db = Db::open_read_only(hub_data / "kestrova.db");
    Stmt st(db, "SELECT attachments FROM medical_records WHERE id = ?1");
    st.bind(1, record_id);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "[]");
    EXPECT_FALSE(fs::exists(hub_data / "attachments" / record_id / scan_name));
  };

  struct Case {
    const char* name;
    njson proxy;
    int passes;
    std::string error;  // of the last pass; "" when it went through
    int64_t v1, v2;     // the hub's stocks afterwards
    int64_t synced;
    std::function<void()> change = {};  // the desk's change; else V1 by -10
    std::function<void()> check = {};
  } cases[] = {
      {"redirected to another item", {{"rewrite", {{"PATCH /inventory/V1", "/inventory/V2"}}}}, 1,
       "Replay stopped due to network error: Hub refused the request: 401 Unauthorized", 50, 29, 0},
      {"under an id answered before", {{"change_id", answered_id}}, 1, "", 40, 29, 1},
      {"without its id, the answer lost four times", {{"change_id", nullptr}, {"drop", "PATCH /inventory/V1"},
                                                       {"drop_times", 4}},
       5, "", 30, 29, 1},
      {"its Content-Type rewritten", {{"headers", {{"Content-Type", "text/plain"}}}}, 1, "", 20, 29, 1},
      // The client sends it again on a fresh connection when the kept-alive
      // one dies before the answer: the hub's recorded answer, not a 401.
      {"its answer lost, the same envelope sent again at once", {{"drop", "PATCH /inventory/V1"}}, 1, "", 10, 29, 1},
      {"an upload copied while the hub handles it, then deleted",
       {{"record", record.string()}, {"copy", {{"POST /medical_records/{record}/attachments", delays}}}},
       1, "", 10, 29, 1, upload_then_delete, scan_stays_deleted},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto l = spoke->lock();
      l.db().exec("UPDATE pending_changes SET synced = 1");
    }
    fs::remove(record);
    if (c.change) {
      c.change();
    } else {
      change_stock("V1", -10);
    }
    // A request line naming the record made just now.
    std::string proxy = c.proxy.dump();
    for (size_t at; (at = proxy.find("{record}")) != std::string::npos;) proxy.replace(at, 8, record_id);
    set_proxy(njson::parse(proxy));
    Result<int64_t> r;
    for (int pass = 0; pass < c.passes; ++pass) r = replay();
    EXPECT_EQ(r ? std::string() : r.error, c.error);
    EXPECT_EQ(hub_stock("V1"), c.v1);
    EXPECT_EQ(hub_stock("V2"), c.v2);
    EXPECT_EQ(synced().back(), c.synced);
    if (c.check) c.check();
  }
}

// Envelopes captured on the way and sent again: a read at once (a bound
// read is good once), and writes after the hub started with its clock 31
// days ahead and then again at the true time: the nonces it forgot at the
// first start stay refused, as the link's clock never goes back, and the
// desk goes on with its hub all the same.
TEST_F(LinkBinding, ACapturedEnvelopeGoesStale) {
  set_proxy({{"record", record.string()}});
  change_stock("V1", -5);
  spoke->ok("create_owner", {{"name", "Purged Later"}, {"phone", nullptr}, {"createdAt", 1}, {"sessionToken", vet}});
  ASSERT_TRUE(replay());
  ASSERT_EQ(failure(pull()), std::nullopt);
  ASSERT_EQ(hub_stock("V1"), 45);
  EXPECT_EQ(resend("GET /sync/pull"), 401);
  Db::open(hub_data / "kestrova.db").exec("DELETE FROM owners WHERE name = 'Purged Later'");

  hub_clock_ahead(31 * 86400);
  restart_hub();  // the nonces and change ids past 30 days go at start
  auto hub_count = [&](const std::string& sql) {
    Db db = Db::open_read_only(hub_data / "kestrova.db");
    Stmt st(db, sql);
    EXPECT_TRUE(st.step());
    return st.int64(0);
  };
  EXPECT_EQ(hub_count("SELECT COUNT(*) FROM hub_nonces WHERE length(nonce) = 24"), 0);
  EXPECT_EQ(resend("PATCH /inventory/V1"), 401);
  hub_clock_true();
  restart_hub();
  EXPECT_EQ(resend("PATCH /inventory/V1"), 401);
  EXPECT_EQ(resend("POST /owners"), 401);
  EXPECT_EQ(hub_stock("V1"), 45);
  EXPECT_EQ(hub_count("SELECT COUNT(*) FROM owners WHERE name = 'Purged Later'"), 0);

  EXPECT_TRUE(online());
  change_stock("V1", -1);
  EXPECT_TRUE(replay());
  EXPECT_EQ(hub_stock("V1"), 44);
}

// A desk whose clock is off by more than a read's few minutes learns the
// hub's from its bound refusal and goes on.
TEST_F(LinkBinding, ADeskWithAnotherClockStillReachesItsHub) {
  hub_clock_ahead(20 * 60);
  EXPECT_TRUE(online());
  EXPECT_EQ(failure(pull()), std::nullopt);
  change_stock("V1", -1);
  EXPECT_TRUE(replay());
  EXPECT_EQ(hub_stock("V1"), 49);
}

// The connection test is true for the hub's own answer only, not for any
// web server that answers 200.
TEST_F(LinkBinding, TheConnectionTestWantsTheHubsAnswer) {
  auto test = [&] {
    return spoke->ok("test_connection", {{"hubIp", "127.0.0.1"}, {"hubPort", config.hub_port},
                                         {"authToken", kHubToken}, {"sessionToken", vet}});
  };
  EXPECT_EQ(test(), true);
  njson any_page = {{"status", 200}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<h1>OK</h1>"}};
  set_proxy({{"serve", {{"*", any_page}}}});
  EXPECT_EQ(test(), false);
}

}  // namespace
}  // namespace kestrova::test
