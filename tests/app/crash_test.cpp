// The real headless process killed (SIGKILL) in the middle of a burst of
// writes: every acknowledged write is on disk, and no committed row is
// without its audit row.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "support/process.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

TEST(Crash, KilledDuringAWriteBurstLosesNoAcknowledgedWriteAndNoAuditRow) {
  TempDir tmp;
  Process proc({KESTROVA_BIN, "--headless"}, {{"XDG_DATA_HOME", tmp.path.string()},
                                              {"TMPDIR", tmp.path.string()},
                                              {"KESTROVA_HEADLESS_KEY", "k"},
                                              {"KESTROVA_ADMIN_PASSWORD", kAdminPassword}});
  std::smatch m;
  std::string line = proc.wait_for_line("Headless shell listening on ");
  ASSERT_TRUE(std::regex_match(line, m, std::regex(".*(http://\\S+)"))) << proc.read_stderr();
  std::string ipc = std::string(m[1]) + "/ipc/";
  std::vector<std::string> headers = {"Authorization: Bearer k", "Content-Type: application/json"};
  auto login = nlohmann::json::parse(
      http_request("POST", ipc + "login_user",
                   nlohmann::json{{"username", "admin"}, {"password", kAdminPassword}}.dump(), headers)
          .body);
  std::string token = login["ok"]["session_token"];
  // The initial password's session may only change it first.
  http_request("POST", ipc + "change_password",
               nlohmann::json{{"oldPassword", kAdminPassword}, {"newPassword", "Burst1pass"}, {"sessionToken", token}}.dump(),
               headers);

  // Four writers; the process is killed once some writes are acknowledged,
  // while others are in flight.
  std::mutex mu;
  std::set<std::string> acknowledged;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        auto body = nlohmann::json{{"name", "Burst " + std::to_string(w) + "-" + std::to_string(i)},
                                   {"phone", nullptr},
                                   {"createdAt", 1},
                                   {"sessionToken", token}};
        auto r = http_request("POST", ipc + "create_owner", body.dump(), headers);
        if (r.status != 200) return;  // the process is gone
        auto answer = nlohmann::json::parse(r.body, nullptr, false);
        if (answer.is_discarded() || !answer.contains("ok")) return;
        std::lock_guard<std::mutex> g(mu);
        acknowledged.insert(answer["ok"].get<std::string>());
      }
    });
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> g(mu);
    if (acknowledged.size() >= 40) break;
  }
  proc.signal(SIGKILL);
  proc.wait();
  stop = true;
  for (auto& t : writers) t.join();

  Db db = Db::open(tmp.path / "org.kestrova.app" / "kestrova.db");
  std::set<std::string> stored;
  for (Stmt st(db, "SELECT id FROM owners"); st.step();) stored.insert(st.text(0));
  for (const auto& id : acknowledged) EXPECT_TRUE(stored.count(id)) << "acknowledged but lost: " << id;
  Stmt orphans(db,
               "SELECT COUNT(*) FROM owners o WHERE NOT EXISTS (SELECT 1 FROM audit_logs a WHERE a.target_id = o.id "
               "AND a.action = 'create_owner')");
  orphans.first_row();
  EXPECT_EQ(orphans.int64(0), 0);
  EXPECT_GE(stored.size(), acknowledged.size());
}

}  // namespace
