// A real hub and a real spoke, two kestrova processes on loopback, each with
// its own data folder and machine id.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "app/setup.h"
#include "spoke/stand_in_hub.h"
#include "support/process.h"
#include "support/small_disk.h"
#include "support/test_support.h"

namespace kestrova::test {
namespace {

const char* kToken = "KR-7E57-0001";
const char* kKey = "hub-spoke-key";
const char* kHubId = "AAAA-0001";
const char* kSpokeId = "BBBB-0002";

const std::vector<std::string> kShared = {"users", "owners", "inventory", "pets", "clinic_queue",
                                          "appointments", "medical_records", "invoices", "invoice_items",
                                          "prescriptions", "audit_logs"};

// The hub's rows, with the awkward cases: NULL phone and breed, a whole
// amount, an audit row of a deleted user; and a staff account (the admin's
// password) that may sign in on the spoke. The hub's administrator has
// made their first change, so they may act at the hub.
const char* kHubRows = R"SQL(
UPDATE users SET password_changed = 1 WHERE id = 'U-000001';
INSERT INTO users (id, username, hashed_pw, role, created_at, password_changed)
  SELECT 'U-DESK', 'desk', hashed_pw, 'staff', 5, 1 FROM users WHERE id = 'U-000001';
INSERT INTO owners VALUES ('O1', 'Ann Lee', NULL, 100), ('O2', 'Bob "B" Ray', '555', 200);
INSERT INTO pets VALUES ('P1', 'O1', 'Rex', 'dog', NULL), ('P2', 'O2', 'Tom', 'cat', 'Siamese');
INSERT INTO clinic_queue VALUES ('Q1', 'P1', 'waiting', 300, NULL);
INSERT INTO appointments VALUES ('A1', 'P2', 'Checkup', 400, 500, 'bring card');
INSERT INTO medical_records VALUES ('M1', 'P1', NULL, 600, '[]');
INSERT INTO invoices VALUES ('I1', 'P1', 12, 'unpaid', 700);
INSERT INTO invoice_items VALUES ('I1-I01', 'I1', 'Exam', 11.9), ('I1-I02', 'I1', 'Tag', 0.1);
INSERT INTO inventory VALUES ('V1', 'Amoxicillin', 'medication', 10, 'tablets');
INSERT INTO prescriptions VALUES ('R1', 'P2', NULL, 'Amoxicillin', '5mg', 'daily', '7 days', NULL, 800);
INSERT INTO audit_logs VALUES (17, 'U-GONE', 'delete_owner', 'O9', 'Deleted owner', 4000000000);
)SQL";

// A data folder under `xdg` in the given mode, with its own machine id.
fs::path prepare(const fs::path& xdg, const std::string& mode, uint16_t hub_port, const std::string& machine_id) {
  fs::path data = xdg / "org.kestrova.app";
  fs::create_directories(data);
  setenv("KESTROVA_ADMIN_PASSWORD", kAdminPassword, 1);
  { setup_app(data); }
  Db db = Db::open(data / "kestrova.db");
  db.run("UPDATE network_config SET mode = ?1, hub_ip = '127.0.0.1', hub_port = ?2, auth_token = ?3 WHERE id = 1",
         {mode, int64_t{hub_port}, kToken});
  db.run("UPDATE settings SET machine_id = ?1", {machine_id});
  return data;
}

// A kestrova of this test: its process, whose output only the test's own
// thread reads, and where its shell answers, which any thread may copy.
struct Node {
  std::unique_ptr<Process> proc;
  Headless shell;
  Process* operator->() const { return proc.get(); }
  Process& operator*() const { return *proc; }
};

Node start(const fs::path& xdg, const std::string& wait_for) {
  auto p = std::make_unique<Process>(std::vector<std::string>{KESTROVA_BIN, "--headless", "--port", "0"},
                                     std::map<std::string, std::string>{{"XDG_DATA_HOME", xdg.string()},
                                                                        {"TMPDIR", xdg.string()},
                                                                        {"KESTROVA_HEADLESS_KEY", kKey},
                                                                        {"KESTROVA_ADMIN_PASSWORD", kAdminPassword},
                                                                        {"KESTROVA_HUB_MONITOR_MS", "200"}});
  EXPECT_NE(p->wait_for_line(wait_for, std::chrono::seconds(60)), "") << p->read_stderr();
  Headless shell = wait_for_headless(*p, kKey);
  EXPECT_NE(shell.url, "");
  return {std::move(p), shell};
}

nlohmann::json command(const Node& n, const std::string& name, const nlohmann::json& args) {
  return n.shell.call(name, args);
}

// Every row of the tables, read from the file while its process runs.
std::string dump(const fs::path& data, const std::vector<std::string>& tables) {
  Db db = Db::open_read_only(data / "kestrova.db");
  return table_rows(db, tables);
}

// The names of the events a page hears on the spoke's stream, until
// `last` arrives or the time runs out.
struct EventReader {
  std::string got;
  std::string last;
  std::atomic<bool> stop{false};  // ends the reading at the next event
  static size_t on_data(char* p, size_t s, size_t n, void* ud) {
    auto* r = static_cast<EventReader*>(ud);
    if (r->stop) return 0;
    r->got.append(p, s * n);
    size_t at = r->got.find("event: " + r->last + "\n");
    return at != std::string::npos && r->got.find("\n\n", at) != std::string::npos ? 0 : s * n;
  }
  // Reads the spoke's stream on a thread of its own until `last` arrives
  // whole (or two minutes pass).
  std::thread listen(const std::string& base_url) {
    return std::thread([this, url = base_url + "/events"] {
      CURL* c = curl_easy_init();
      curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + std::string(kKey)).c_str());
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, EventReader::on_data);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
      curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
      curl_easy_perform(c);
      curl_slist_free_all(h);
      curl_easy_cleanup(c);
    });
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::regex re("event: ([a-z-]+)\n");
    for (auto it = std::sregex_iterator(got.begin(), got.end(), re); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
    return out;
  }
};

class HubSpoke : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_port();
    hub_data = prepare(hub_home.path, "hub", port, kHubId);
    Db::open(hub_data / "kestrova.db").exec(kHubRows);
    spoke_data = prepare(spoke_home.path, "spoke", port, kSpokeId);
  }

  Node start_hub() { return start(hub_home.path, "Embedded HTTP Server listening on "); }
  Node start_spoke() { return start(spoke_home.path, "Headless shell listening on "); }
  // The hub and the spoke running, the spoke's first pull done, and the
  // token of a sign-in of the hub's staff account "desk" on the spoke.
  struct Running {
    Node hub, spoke;
    std::string session;
  };
  Running start_signed_in() {
    Running r{start_hub(), start_spoke(), ""};
    if (r.spoke->wait_for_line("Successfully pulled data from Hub.", std::chrono::seconds(60)).empty()) return r;
    auto login =
        command(r.spoke, "login_user", {{"username", "desk"}, {"password", kAdminPassword}, {"sessionToken", ""}});
    if (!login.contains("ok")) ADD_FAILURE() << login.dump();
    r.session = login.contains("ok") ? login["ok"].value("session_token", "") : "";
    return r;
  }

  TempDir hub_home, spoke_home;
  fs::path hub_data, spoke_data;
  uint16_t port = 0;
};

TEST_F(HubSpoke, SpokeTablesMirrorTheHubAndItsOwnTablesStay) {
  {
    Db db = Db::open(spoke_data / "kestrova.db");
    db.exec("INSERT INTO owners VALUES ('LOCAL', 'Only here', NULL, 1);"
            "INSERT INTO pending_changes (endpoint, method, payload, created_at, synced) "
            "VALUES ('/owners', 'POST', '{}', 1, 1)");
  }
  std::string local = dump(spoke_data, {"pending_changes", "settings", "network_config"});
  auto hub = start_hub();
  auto spoke = start_spoke();
  ASSERT_NE(spoke->wait_for_line("Successfully pulled data from Hub.", std::chrono::seconds(60)), "");

  EXPECT_EQ(dump(spoke_data, kShared), dump(hub_data, kShared));
  EXPECT_EQ(dump(spoke_data, {"pending_changes", "settings", "network_config"}), local);
  // The spoke's probes keep it in the hub's list of devices.
  auto devices = command(hub, "get_connected_devices", nlohmann::json::object());
  EXPECT_EQ(devices["ok"]["device_codes"], nlohmann::json::array({kSpokeId})) << devices.dump();
}

TEST_F(HubSpoke, EventsFollowTheHubComingAndGoing) {
  auto spoke = start_spoke();  // the hub is not there yet
  EventReader reader;
  reader.last = "hub-disconnected";
  std::thread listen = reader.listen(spoke.shell.url);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // passes that find no hub say nothing
  auto hub = start_hub();
  ASSERT_NE(spoke->wait_for_line("Successfully pulled data from Hub.", std::chrono::seconds(60)), "");
  ASSERT_NE(spoke->wait_for_line("Successfully pulled data from Hub.", std::chrono::seconds(60)), "");
  hub->signal(SIGKILL);
  hub->wait();
  EXPECT_NE(spoke->wait_for_line("Hub went offline.", std::chrono::seconds(60)), "");
  listen.join();

  auto names = reader.names();
  ASSERT_GE(names.size(), 4u) << reader.got;
  EXPECT_EQ(names.front(), "hub-connected");
  EXPECT_EQ(names.back(), "hub-disconnected");
  for (size_t i = 1; i + 1 < names.size(); ++i) EXPECT_EQ(names[i], "sync-complete") << reader.got;
  bool came_online = false;
  for (const auto& l : spoke->lines()) came_online |= l == "Hub came online! Replaying queued changes...";
  EXPECT_TRUE(came_online);
}

TEST_F(HubSpoke, ChangesMadeWhileTheHubIsDownReachItWithTheSpokesIds) {
  auto [hub, spoke, session] = start_signed_in();
  ASSERT_NE(session, "");

  hub->signal(SIGKILL);
  hub->wait();
  ASSERT_NE(spoke->wait_for_line("Hub went offline.", std::chrono::seconds(60)), "");
  auto created = command(spoke, "create_owner",
                         {{"name", "Made offline"}, {"phone", nullptr}, {"createdAt", 42}, {"sessionToken", session}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  std::string owner_id = created["ok"].is_string() ? created["ok"].get<std::string>() : created["ok"]["id"].get<std::string>();

  hub = start_hub();
  ASSERT_NE(spoke->wait_for_line("Hub came online! Replaying queued changes...", std::chrono::seconds(60)), "");
  ASSERT_NE(spoke->wait_for_line("Successfully pulled data from Hub.", std::chrono::seconds(60)), "");
  for (const auto& l : spoke->lines())
    if (l.rfind("Permanent replay error (404 Not Found)", 0) == 0 || l.rfind("Permanent replay error (405", 0) == 0)
      ADD_FAILURE() << "the hub refused a change the spoke made: " << l;

  std::string owners = dump(hub_data, {"owners"});
  EXPECT_NE(owners.find("(" + owner_id + "|Made offline|NULL|42|)"), std::string::npos) << owners;
  EXPECT_EQ(dump(spoke_data, {"owners"}), owners);
  EXPECT_EQ(unsynced_changes(spoke_data), 0) << "a change is still unsynced";
}

// The hub commits a stock change and its answer is lost on the way back;
// the spoke sends the change again under its id and the stock moves once.
TEST_F(HubSpoke, StockMovesOnceWhenTheHubsAnswerIsLost) {
  Db::open(hub_data / "kestrova.db")
      .exec("INSERT INTO users (id, username, hashed_pw, role, created_at, password_changed) "
            "SELECT 'U-VETD', 'vetdesk', hashed_pw, 'vet', 5, 1 FROM users WHERE id = 'U-000001'");
  auto hub = start_hub();
  Process proxy({"python3", std::string(KESTROVA_SOURCE_DIR) + "/tests/hubspoke/drop_proxy.py", "--hub-port",
                 std::to_string(port), "--drop", "PATCH /inventory/V1"},
                {});
  std::string listening = proxy.wait_for_line("port ");
  ASSERT_NE(listening, "") << proxy.read_stderr();
  Db::open(spoke_data / "kestrova.db").run("UPDATE network_config SET hub_port = ?1", {int64_t{std::stoi(listening.substr(5))}});
  auto spoke = start_spoke();
  ASSERT_NE(spoke->wait_for_line("Successfully pulled data from Hub.", std::chrono::seconds(60)), "");
  auto login = command(spoke, "login_user", {{"username", "vetdesk"}, {"password", kAdminPassword}, {"sessionToken", ""}});
  ASSERT_TRUE(login.contains("ok")) << login.dump();
  auto r = command(spoke, "update_inventory_stock",
                   {{"id", "V1"}, {"change", -2}, {"sessionToken", login["ok"]["session_token"]}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();

  ASSERT_NE(proxy.wait_for_line("dropped PATCH /inventory/V1", std::chrono::seconds(60)), "");
  // Sent again and marked; the pull after that shows the hub's stock.
  for (int i = 0; i < 60 && unsynced_changes(spoke_data) > 0; ++i)
    ASSERT_NE(spoke->wait_for_line("Successfully pulled data from Hub.", std::chrono::seconds(60)), "");
  ASSERT_NE(spoke->wait_for_line("Successfully pulled data from Hub.", std::chrono::seconds(60)), "");
  EXPECT_NE(dump(hub_data, {"inventory"}).find("(V1|Amoxicillin|medication|8|tablets|)"), std::string::npos)
      << dump(hub_data, {"inventory"});
  EXPECT_EQ(dump(spoke_data, {"inventory"}), dump(hub_data, {"inventory"}));
}

// Waits for up to `passes` pulls of the spoke, counted from now, until
// `row` is in its table.
bool arrives_within(Process& spoke, const fs::path& data, const std::string& table, const std::string& row,
                    int passes) {
  spoke.skip_printed();
  for (int i = 0; i < passes; ++i) {
    if (spoke.wait_for_line("Successfully pulled data from Hub.", std::chrono::seconds(60)).empty()) return false;
    if (dump(data, {table}).find(row) != std::string::npos) return true;
  }
  return false;
}

// A session of the hub's own administrator, for a change made at the hub.
std::string hub_admin(const Node& hub) {
  auto login = command(hub, "login_user", {{"username", "admin"}, {"password", kAdminPassword}, {"sessionToken", ""}});
  return login["ok"].value("session_token", "");
}

// A change the hub fails on every pass (a trigger stands in for a full disk
// or a bug on one record): the desk still receives the hub's other changes
// within two passes, its own change stays in its view, and the page hears
// which change is stuck and what the hub answers.
TEST_F(HubSpoke, OneChangeTheHubKeepsFailingCutsTheDeskOffFromNothing) {
  Db::open(hub_data / "kestrova.db")
      .exec("CREATE TRIGGER fail_one BEFORE UPDATE ON owners WHEN NEW.name = 'Stuck' "
            "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  auto [hub, spoke, session] = start_signed_in();
  ASSERT_NE(session, "");
  EventReader reader;
  reader.last = "change-stuck";
  std::thread listen = reader.listen(spoke.shell.url);

  auto r = command(spoke, "update_owner", {{"id", "O1"}, {"name", "Stuck"}, {"phone", nullptr},
                                            {"sessionToken", session}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  listen.join();
  EXPECT_NE(reader.got.find(R"("what":"change to owner O1")"), std::string::npos) << reader.got;
  EXPECT_NE(reader.got.find(R"("answer":"Server returned temporary error: 500 Internal Server Error")"),
            std::string::npos)
      << reader.got;

  auto made = command(hub, "create_owner", {{"name", "Made at the hub"}, {"phone", nullptr}, {"createdAt", 7},
                                             {"sessionToken", hub_admin(hub)}});
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  EXPECT_TRUE(arrives_within(*spoke, spoke_data, "owners", "|Made at the hub|NULL|7|)", 2));
  std::string owners = dump(spoke_data, {"owners"});
  EXPECT_NE(owners.find("(O1|Stuck|NULL|100|)"), std::string::npos) << owners;
  EXPECT_EQ(unsynced_changes(spoke_data), 1) << "the change is still queued";
}

// A desk that saves all the time, so a change of its own is unsent at
// every pull, still receives another desk's change within two passes.
TEST_F(HubSpoke, ABusyDeskStillReceives) {
  auto [hub, spoke, session] = start_signed_in();
  ASSERT_NE(session, "");
  std::atomic<bool> busy{true};
  std::thread saves([&busy, desk = spoke.shell, session = session] {
    for (int i = 0; busy; ++i) {
      desk.call("create_owner", {{"name", "Walk-in " + std::to_string(i)}, {"phone", nullptr}, {"createdAt", i},
                                 {"sessionToken", session}});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_NE(spoke->wait_for_line("Successfully pulled data from Hub.", std::chrono::seconds(60)), "");
  auto made = command(hub, "create_owner", {{"name", "Made at the hub"}, {"phone", nullptr}, {"createdAt", 7},
                                             {"sessionToken", hub_admin(hub)}});
  EXPECT_TRUE(made.contains("ok")) << made.dump();
  EXPECT_TRUE(arrives_within(*spoke, spoke_data, "owners", "|Made at the hub|NULL|7|)", 2));
  busy = false;
  saves.join();
}

// The user's own password change on the desk keeps their sign-in across
// the pull that brings the hub's hash of it (another salt); a reset on the
// hub ends it at the next pull, not 8 hours later.
TEST_F(HubSpoke, OwnPasswordChangeKeepsTheSessionAndAResetOnTheHubEndsIt) {
  auto [hub, spoke, session] = start_signed_in();
  ASSERT_NE(session, "");
  auto changed = command(spoke, "change_password",
                         {{"sessionToken", session}, {"oldPassword", kAdminPassword}, {"newPassword", "Desk1pass"}});
  ASSERT_TRUE(changed.contains("ok")) << changed.dump();
  std::string desk_hash = dump(spoke_data, {"users"});

  // The hub's own hash of the new password arrives.
  bool arrived = false;
  for (int i = 0; i < 20 && !arrived; ++i) {
    ASSERT_NE(spoke->wait_for_line("Successfully pulled data from Hub.", std::chrono::seconds(60)), "");
    arrived = dump(spoke_data, {"users"}) != desk_hash;
  }
  ASSERT_TRUE(arrived);
  EXPECT_EQ(dump(spoke_data, {"users"}), dump(hub_data, {"users"}));
  EXPECT_TRUE(command(spoke, "get_owners", {{"sessionToken", session}}).contains("ok"));

  auto reset = command(hub, "admin_reset_user_password", {{"targetUserId", "U-DESK"},
                                                           {"temporaryPassword", "Reset1pass"},
                                                           {"sessionToken", hub_admin(hub)}});
  ASSERT_TRUE(reset.contains("ok")) << reset.dump();
  spoke->skip_printed();
  ASSERT_NE(spoke->wait_for_line("Successfully pulled data from Hub.", std::chrono::seconds(60)), "");
  ASSERT_NE(spoke->wait_for_line("Successfully pulled data from Hub.", std::chrono::seconds(60)), "");
  auto after = command(spoke, "get_owners", {{"sessionToken", session}});
  EXPECT_NE(after.value("error", "").find("Invalid or expired session"), std::string::npos) << after.dump();
}

// The desk's view through a link that loses answers, with the hub's own
// changes and a page that forces syncs: real hub and spoke processes with
// drop_proxy.py between them. Each row runs on a fresh clinic.
struct Proxied {
  Node hub, spoke;
  std::unique_ptr<Process> proxy;
  std::string vet;  // a session of the vet "vetdesk" on the spoke
};

// A check of the spoke's file, run over and over while a row plays out;
// answers what it found wrong, or "".
using Reading = std::function<std::string(Db&)>;

// Reads the spoke's database on a thread of its own until stopped, and
// keeps the first reading that was wrong: what the page would have shown.
class Watch {
 public:
  Watch(fs::path data, Reading check) : thread_([this, data = std::move(data), check = std::move(check)] {
    while (!stop_) {
      std::string wrong;
      try {
        Db db = Db::open_read_only(data / "kestrova.db");
        Txn txn(db);  // one snapshot for the whole reading
        wrong = check(db);
      } catch (const std::exception&) {
        // the file is busy a moment: read again
      }
      if (!wrong.empty()) {
        std::lock_guard<std::mutex> g(m_);
        if (first_wrong_.empty()) first_wrong_ = wrong;
      }
      ++reads_;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }) {}
  ~Watch() { finish(); }
  // Stops, and answers the first wrong reading ("" when every one was right).
  std::string finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> g(m_);
    return first_wrong_;
  }
  int reads() const { return reads_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> reads_{0};
  std::mutex m_;
  std::string first_wrong_;
  std::thread thread_;
};

int64_t single_integer(Db& db, const std::string& sql) {
  Stmt st(db, sql);
  st.first_row();
  return st.int64(0);
}

class LossyLink;
struct LossyRow {
  const char* name;
  void (*run)(LossyLink&, Proxied&);
  friend void PrintTo(const LossyRow& row, std::ostream* os) { *os << row.name; }
};

class LossyLink : public HubSpoke, public ::testing::WithParamInterface<LossyRow> {
 public:
  // The hub (with a vet account), the proxy and the spoke, the spoke's
  // first pull done and the vet signed in there.
  Proxied start_proxied() {
    Db::open(hub_data / "kestrova.db")
        .exec("INSERT INTO users (id, username, hashed_pw, role, created_at, password_changed) "
              "SELECT 'U-VETD', 'vetdesk', hashed_pw, 'vet', 5, 1 FROM users WHERE id = 'U-000001'");
    Proxied p;
    p.hub = start_hub();
    control = hub_home.path / "proxy.json";
    set_proxy(nlohmann::json::object());
    p.proxy = std::make_unique<Process>(
        std::vector<std::string>{"python3", std::string(KESTROVA_SOURCE_DIR) + "/tests/hubspoke/drop_proxy.py",
                                 "--hub-port", std::to_string(port), "--control", control.string()},
        std::map<std::string, std::string>{});
    std::string listening = p.proxy->wait_for_line("port ");
    EXPECT_NE(listening, "") << p.proxy->read_stderr();
    Db::open(spoke_data / "kestrova.db")
        .run("UPDATE network_config SET hub_port = ?1", {int64_t{std::stoi(listening.substr(5))}});
    p.spoke = start_spoke();
    EXPECT_NE(p.spoke->wait_for_line("Successfully pulled data from Hub.", std::chrono::seconds(60)), "");
    auto login =
        command(p.spoke, "login_user", {{"username", "vetdesk"}, {"password", kAdminPassword}, {"sessionToken", ""}});
    EXPECT_TRUE(login.contains("ok")) << login.dump();
    p.vet = login.contains("ok") ? login["ok"].value("session_token", "") : "";
    return p;
  }

  void set_proxy(const nlohmann::json& c) {
    std::ofstream(control.string() + ".tmp") << c.dump();
    fs::rename(control.string() + ".tmp", control);
  }
  // The proxy answers the ping 503 itself: the spoke finds its hub away,
  // and neither replays nor pulls, until the proxy is told otherwise.
  void hub_away(Process& spoke) {
    spoke.skip_printed();
    set_proxy({{"serve", {{"GET /sync/ping", {{"status", 503}}}}}});
    EXPECT_NE(spoke.wait_for_line("Hub went offline.", std::chrono::seconds(60)), "");
  }
  // Waits until the spoke has nothing unsent, then for `more` pulls.
  void settle(Process& spoke, int more = 2) {
    for (int i = 0; i < 600 && unsynced_changes(spoke_data) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(unsynced_changes(spoke_data), 0);
    spoke.skip_printed();
    for (int i = 0; i < more; ++i)
      EXPECT_NE(spoke.wait_for_line("Successfully pulled data from Hub.", std::chrono::seconds(60)), "");
  }

  fs::path control;

  // The hub takes a stock change and its answer is lost on a connection the
  // replay had used already (the client sends it again at once, on a
  // fresh one): at every read the desk counts the change once, and no
  // "401" reaches its page.
  static void lost_answer(LossyLink& t, Proxied& p) {
    t.hub_away(*p.spoke);
    auto made = command(p.spoke, "create_owner", {{"name", "Walk-in"}, {"phone", nullptr}, {"createdAt", 1},
                                                   {"sessionToken", p.vet}});
    ASSERT_TRUE(made.contains("ok")) << made.dump();
    auto moved = command(p.spoke, "update_inventory_stock", {{"id", "V1"}, {"change", -2}, {"sessionToken", p.vet}});
    ASSERT_TRUE(moved.contains("ok")) << moved.dump();
    EventReader page;
    page.last = "never";
    std::thread listen = page.listen(p.spoke.shell.url);
    Watch watch(t.spoke_data, [](Db& db) -> std::string {
      int64_t stock = single_integer(db, "SELECT stock FROM inventory WHERE id = 'V1'");
      int64_t owners = single_integer(db, "SELECT COUNT(*) FROM owners WHERE name = 'Walk-in'");
      if (stock == 8 && owners == 1) return "";
      return "stock " + std::to_string(stock) + ", " + std::to_string(owners) + " walk-ins";
    });
    t.set_proxy({{"drop", "PATCH /inventory/V1"}});
    EXPECT_NE(p.proxy->wait_for_line("dropped PATCH /inventory/V1", std::chrono::seconds(60)), "");
    t.settle(*p.spoke);
    EXPECT_EQ(watch.finish(), "");
    page.stop = true;
    listen.join();
    EXPECT_NE(dump(t.hub_data, {"inventory"}).find("(V1|Amoxicillin|medication|8|tablets|)"), std::string::npos);
    EXPECT_EQ(page.got.find("401"), std::string::npos) << page.got;
  }

  // The page forces syncs over and over while the user's own password
  // change and 40 new owners are replayed over a slow link: at every read
  // all 40 are in the desk's lists, and the user stays signed in.
  static void forced_beside_the_replay(LossyLink& t, Proxied& p) {
    t.hub_away(*p.spoke);
    auto changed = command(p.spoke, "change_password",
                           {{"sessionToken", p.vet}, {"oldPassword", kAdminPassword}, {"newPassword", "Vetdesk1pass"}});
    ASSERT_TRUE(changed.contains("ok")) << changed.dump();
    for (int i = 0; i < 40; ++i) {
      auto made = command(p.spoke, "create_owner", {{"name", "Walk-in " + std::to_string(i)}, {"phone", nullptr},
                                                     {"createdAt", i}, {"sessionToken", p.vet}});
      ASSERT_TRUE(made.contains("ok")) << made.dump();
    }
    Watch watch(t.spoke_data, [](Db& db) -> std::string {
      int64_t n = single_integer(db, "SELECT COUNT(*) FROM owners WHERE name LIKE 'Walk-in %'");
      return n == 40 ? "" : std::to_string(n) + " of the 40 new owners listed";
    });
    std::atomic<bool> forcing{true};
    std::thread page([&forcing, desk = p.spoke.shell] {
      while (forcing) desk.call("force_initial_sync", nlohmann::json::object());
    });
    t.set_proxy({{"delay", {{"POST /owners", 0.05}}}});
    t.settle(*p.spoke, 4);
    forcing = false;
    page.join();
    EXPECT_EQ(watch.finish(), "");
    auto still = command(p.spoke, "get_owners", {{"sessionToken", p.vet}});
    EXPECT_TRUE(still.contains("ok")) << still.dump();
  }

  // The hub's administrator deletes an owner while the desk's changes that
  // name it (or its pet, or the pet's record) wait: after each pull they
  // are left out of the desk's view, its foreign keys hold and its stock
  // is the hub's; then the hub refuses each and the page hears which.
  static void parent_deleted_while_the_child_waits(LossyLink& t, Proxied& p) {
    t.set_proxy({{"serve", {{"POST /pets", {{"status", 503}}}}}});
    auto vet = [&](const std::string& name, nlohmann::json args) {
      args["sessionToken"] = p.vet;
      auto r = command(p.spoke, name, args);
      EXPECT_TRUE(r.contains("ok")) << name << " " << r.dump();
    };
    using J = nlohmann::json;
    vet("create_pet", {{"ownerId", "O1"}, {"name", "Orphan"}, {"species", "dog"}, {"breed", nullptr}});
    vet("create_queue_item", {{"petId", "P1"}, {"notes", nullptr}, {"joinedAt", 2}});
    vet("create_appointment", {{"petId", "P1"}, {"title", "Later"}, {"startTime", 3}, {"endTime", 4}, {"notes", nullptr}});
    vet("create_medical_record", {{"petId", "P1"}, {"notes", "seen"}, {"dateAdded", 5},
                                  {"administeredItems", J::array({J::array({"V1", 5})})}});
    vet("create_prescription", {{"petId", "P2"}, {"recordId", "M1"}, {"medicationName", "Amoxicillin"},
                                {"dosage", "1"}, {"frequency", "daily"}, {"duration", "5"}, {"instructions", nullptr},
                                {"inventoryItemId", "V1"}, {"quantity", 1}});
    vet("create_invoice", {{"petId", "P1"}, {"items", J::array({J::array({"Visit", 5.0})})}});
    EventReader page;
    page.last = "never";
    std::thread listen = page.listen(p.spoke.shell.url);
    Watch watch(t.spoke_data, [](Db& db) -> std::string {
      int64_t broken = single_integer(db, "SELECT COUNT(*) FROM pragma_foreign_key_check");
      return broken == 0 ? "" : std::to_string(broken) + " rows name a missing parent";
    });

    auto gone = command(p.hub, "delete_owner", {{"id", "O1"}, {"sessionToken", hub_admin(p.hub)}});
    ASSERT_TRUE(gone.contains("ok")) << gone.dump();
    p.spoke->skip_printed();
    for (int i = 0; i < 2; ++i)
      ASSERT_NE(p.spoke->wait_for_line("Successfully pulled data from Hub.", std::chrono::seconds(60)), "");
    EXPECT_EQ(dump(t.spoke_data, {"pets", "clinic_queue", "appointments", "medical_records", "invoices",
                                  "invoice_items", "prescriptions", "inventory"}),
              dump(t.hub_data, {"pets", "clinic_queue", "appointments", "medical_records", "invoices",
                                "invoice_items", "prescriptions", "inventory"}));
    EXPECT_EQ(unsynced_changes(t.spoke_data), 6) << "they wait for the hub's verdict";

    t.set_proxy(nlohmann::json::object());
    t.settle(*p.spoke);
    EXPECT_EQ(watch.finish(), "");
    page.stop = true;
    listen.join();
    EXPECT_NE(page.got.find(R"(A change by vetdesk was refused by the hub (409 Conflict): new pet \"Orphan\" of owner O1)"),
              std::string::npos)
        << page.got;
    EXPECT_NE(page.got.find(R"(new prescription of \"Amoxicillin\" for \"Tom\")"), std::string::npos) << page.got;
  }
};

TEST_P(LossyLink, TheDesksViewStaysTrue) {
  Proxied p = start_proxied();
  ASSERT_FALSE(HasFailure());
  GetParam().run(*this, p);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LossyLink,
    ::testing::Values(LossyRow{"LostAnswerOnAReusedConnection", &LossyLink::lost_answer},
                      LossyRow{"ForcedSyncsBesideTheMonitorsReplay", &LossyLink::forced_beside_the_replay},
                      LossyRow{"ParentDeletedOnTheHubWhileTheChildWaits",
                               &LossyLink::parent_deleted_while_the_child_waits}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::test

namespace kestrova::test {
namespace {

// A spoke whose data folder lies on a small disk of its own pulls a large
// clinic from a real hub. The pull is taken only when the disk holds its
// answer, all that its reload writes and folds into the file, and the room
// the desk keeps; otherwise it is refused with nothing changed. Either way
// a sign-in and a save go through after it.
struct DiskRow {
  const char* name;
  double disk;  // the spoke's disk, in hub clinic files beside the desk's room
  enum { Refused, Taken, Either } outcome;
  enum { Records, Uuids } clinic = Records;
  friend void PrintTo(const DiskRow& row, std::ostream* os) { *os << row.name; }
};

class SmallDiskPull : public HubSpoke, public ::testing::WithParamInterface<DiskRow> {};

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kDeskRoomBytes = 64 * kMiB;

// The hub's clinic: 6,000 pets and their owners, and 100,000 records of a
// few hundred bytes: a file of some 45 MB, whose log and fold together
// outgrow the room the desk keeps.
void grow_hub_clinic(const fs::path& data) {
  Db db = Db::open(data / "kestrova.db");
  Txn txn(db);
  db.exec(many_pets_sql(6000));
  db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
          "INSERT INTO medical_records SELECT printf('KM-%08X', i), printf('KP-%08X', i % 6000), "
          "printf('%.400c', 'a' + i % 26), 1700000000 + i, '[]' FROM n");
  txn.commit();
}

// A clinic of small rows keyed by uuids: 40,000 owners and 60,000 pets, a
// file half as large again as its snapshot, where notes fill a file about
// as large as their text.
void grow_uuid_clinic(const fs::path& data) {
  Db db = Db::open(data / "kestrova.db");
  Txn txn(db);
  db.exec(uuid_clinic_sql(60000));
  txn.commit();
}

TEST_P(SmallDiskPull, TheDeskKeepsRoomToSignIn) {
  const DiskRow& row = GetParam();
  if (row.clinic == DiskRow::Uuids)
    grow_uuid_clinic(hub_data);
  else
    grow_hub_clinic(hub_data);
  uint64_t hub_file = fs::file_size(hub_data / "kestrova.db");
  // The hub's staff account "desk" signs in on the desk, whichever clinic
  // it ends with.
  Db::open(spoke_data / "kestrova.db")
      .exec("INSERT INTO users (id, username, hashed_pw, role, created_at, password_changed) "
            "SELECT 'U-DESK', 'desk', hashed_pw, 'staff', 5, 1 FROM users WHERE id = 'U-000001'");
  // The spoke's folder moves onto its small disk.
  fs::path aside = spoke_home.path / "aside";
  fs::rename(spoke_data, aside);
  fs::create_directories(spoke_data);
  uint64_t desk = 0;
  for (const auto& f : fs::directory_iterator(aside)) desk += fs::file_size(f.path());
  SmallDisk disk(spoke_data, desk + kDeskRoomBytes + static_cast<uint64_t>(row.disk * hub_file));
  ASSERT_EQ(disk.failed, "");
  for (const auto& f : fs::directory_iterator(aside)) fs::copy(f.path(), spoke_data / f.path().filename());
  std::string before = dump(spoke_data, kShared);
  uint64_t free_before = free_bytes(spoke_data);

  auto hub = start_hub();
  // The least free space while the desk pulls, and signs in after it.
  FreeWatch watch(spoke_data);
  auto spoke = start_spoke();
  std::string outcome;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       outcome.empty() && std::chrono::steady_clock::now() < until;) {
    spoke->skip_printed();
    for (const auto& line : spoke->lines())
      if (line == "Successfully pulled data from Hub." || line.starts_with("Failed to pull data from hub: "))
        outcome = line;
    if (outcome.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool taken = outcome == "Successfully pulled data from Hub.";
  // Both sides as the pull left them, before the desk's save reaches the hub.
  std::string pulled = dump(spoke_data, kShared), hub_clinic = dump(hub_data, kShared);
  auto login = command(spoke, "login_user", {{"username", "desk"}, {"password", kAdminPassword}, {"sessionToken", ""}});
  std::string session = login.contains("ok") ? login["ok"].value("session_token", "") : "";
  auto saved = command(spoke, "create_owner",
                       {{"name", "Walk-in"}, {"phone", nullptr}, {"createdAt", 1}, {"sessionToken", session}});
  const uint64_t least = watch.least();
  auto log_bytes = [&] { return size_or_zero(spoke_data / "kestrova.db-wal"); };
  const std::string figures = std::to_string(free_before >> 20) + " MiB free before, " +
                              std::to_string(least >> 20) + " at the least, " +
                              std::to_string(free_bytes(spoke_data) >> 20) + " after; the log " +
                              std::to_string(log_bytes() >> 20) + " MiB; the hub's file " +
                              std::to_string(hub_file >> 20) + " MiB";
  std::cout << row.name << ": " << outcome << " (" << figures << ")\n";

  if (row.outcome == DiskRow::Taken) {
    EXPECT_TRUE(taken) << outcome << " " << figures;
  } else if (row.outcome == DiskRow::Refused) {
    EXPECT_FALSE(taken) << figures;
  }
  if (taken) {
    EXPECT_EQ(pulled, hub_clinic);
  } else {
    EXPECT_NE(outcome.find("the answer is larger than the disk can keep"), std::string::npos) << outcome;
    EXPECT_EQ(pulled, before);
  }
  // Whatever the outcome, the desk kept its room at every moment (each
  // look at the disk comes before what it judges) and signed in and saved.
  EXPECT_GE(least + kMiB, std::min(free_before, kDeskRoomBytes)) << figures;
  EXPECT_TRUE(login.contains("ok")) << login.dump() << " " << figures;
  EXPECT_TRUE(saved.contains("ok")) << saved.dump() << " " << figures;

  // Taken or refused, the pull gives the log's room back: between pulls
  // the desk keeps no more log than its own writes need.
  EXPECT_TRUE(until([&] { return log_bytes() <= 4 * kMiB; })) << log_bytes() / kMiB << " MiB of log";
  if (!taken) {
    // The refusal names the free space the disk had, as df says, and the
    // room the pull needs; freeing that is enough.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(outcome, m, std::regex("\\(([0-9]+) MiB free, ([0-9]+) MiB needed\\)$")))
        << outcome;
    // (The desk's start writes a little before its first pull begins: the
    // figure may be a MiB under what df said before the start.)
    uint64_t named_free = std::stoull(m[1].str()) * kMiB;
    EXPECT_LE(named_free, free_before) << outcome;
    EXPECT_GE(named_free + 2 * kMiB, free_before) << outcome;
    uint64_t need = std::stoull(m[2].str()) * kMiB;
    EXPECT_GT(need, free_before);
    disk.leave(need);
  }
  // The pulls asked for next are taken: the first on the room named, the
  // next on a desk that holds the clinic already; the desk keeps its room
  // through both, and the log's room is given back after each.
  FreeWatch again(spoke_data);
  for (int pull = taken ? 1 : 0; pull < 2; ++pull) {
    auto synced = command(spoke, "force_initial_sync", nlohmann::json::object());
    EXPECT_TRUE(synced.contains("ok")) << "pull " << pull << ": " << synced.dump();
    EXPECT_LE(log_bytes(), 4 * kMiB) << "pull " << pull;
  }
  EXPECT_GE(again.least() + kMiB, kDeskRoomBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SmallDiskPull,
    ::testing::Values(DiskRow{"TheAnswerAloneDoesNotFit", 0.7, DiskRow::Refused},
                      DiskRow{"OnlyTheFoldWouldNotFit", 1.5, DiskRow::Either},
                      DiskRow{"RoomToSpare", 5, DiskRow::Taken},
                      DiskRow{"UuidClinicAnswerAloneDoesNotFit", 0.3, DiskRow::Refused, DiskRow::Uuids},
                      DiskRow{"UuidClinicReloadDoesNotFit", 1.5, DiskRow::Refused, DiskRow::Uuids}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::test
