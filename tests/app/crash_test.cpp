// The real headless process killed (SIGKILL) in the middle of a burst of
// writes: every acknowledged write is on disk, and no committed row is
// without its audit row. What killed work leaves goes at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "core/leftovers.h"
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

// What work cut off by a kill leaves under a name (in the data folder, in
// a folder the user chose and noted there, in the temp folder and beside
// the program) is gone once the program has started again; the work of a
// process still running, and everything else, stays.
TEST(Crash, WhatCutOffWorkLeftIsGoneAfterTheNextStart) {
  TempDir tmp;
  fs::path data = tmp.path / "org.kestrova.app", temp = tmp.path / "tmp", stick = tmp.path / "stick",
           install = tmp.path / "app";
  for (const auto& d : {data / "backups", temp, stick, install}) fs::create_directories(d);
  // The program in a folder of its own, where an update unpacks beside it
  // (a copy where the temp folder is on another file system).
  std::error_code linked;
  fs::create_hard_link(KESTROVA_BIN, install / "kestrova", linked);
  if (linked) fs::copy_file(KESTROVA_BIN, install / "kestrova");
  auto seed = [](const fs::path& p, const std::string& bytes = "left") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << bytes;
  };
  const std::vector<fs::path> left = {
      data / ".candidate-AbC123" / "candidate.db",  // an import's private copy of a candidate with a -wal
      data / ".import-XyZ789",                      // an earlier release's clean copy
      data / ".import-XyZ789-journal",
      data / "downloaded.enc",                      // an earlier release's restore
      data / "temp_restore.sqlite",
      data / "backups" / ".kestrova-1a2b3c",        // a local copy in the making
      stick / ".kestrova-0f0f0f0f",                 // an export to a stick without unnamed files
      data / ".work-q1w2e3",                        // ... and its note
      temp / "kestrova-release-Qw3rty" / "kestrova-9.0.0-linux-x86_64.tar.gz",  // an update's download
      tmp.path / ".app-update-Zx9c8v" / "kestrova",                             // and its unpacked package
  };
  for (const auto& p : left) seed(p);
  seed(data / ".work-q1w2e3", (stick / ".kestrova-0f0f0f0f").string());
  const std::vector<fs::path> kept = {data / ".candidate-Held01" / "candidate.db", data / "backups" / "kestrova_backup_1.db",
                                      stick / "clinic.db", stick / ".kestrova-notes", temp / "kestrova-release-Held02" / "x"};
  for (const auto& p : kept) seed(p);
  // Another process's import and update, still at work.
  int held_import = hold_folder_for_work(data / ".candidate-Held01");
  int held_update = hold_folder_for_work(temp / "kestrova-release-Held02");
  ASSERT_GE(held_import, 0);
  ASSERT_GE(held_update, 0);

  Process proc({(install / "kestrova").string(), "--headless"}, {{"XDG_DATA_HOME", tmp.path.string()},
                                                                 {"TMPDIR", temp.string()},
                                                                 {"KESTROVA_HEADLESS_KEY", "k"},
                                                                 {"KESTROVA_ADMIN_PASSWORD", kAdminPassword}});
  ASSERT_NE(proc.wait_for_line("Headless shell listening on "), "") << proc.read_stderr();
  proc.signal(SIGTERM);
  EXPECT_EQ(proc.wait(), 0);
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& folder : {data / ".candidate-AbC123", temp / "kestrova-release-Qw3rty", tmp.path / ".app-update-Zx9c8v"})
    EXPECT_FALSE(fs::exists(folder)) << folder;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  ::close(held_import);
  ::close(held_update);
}

}  // namespace
