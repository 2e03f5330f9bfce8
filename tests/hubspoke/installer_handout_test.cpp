// The installer hand-out between two real kestrova processes on loopback: a
// hub that keeps a signed stand-in installer, and a spoke that downloads,
// checks and starts it. The hub reads its clock from a file the test
// writes, so its one-minute device window passes without waiting.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "hub/hub_client.h"
#include "support/minisign_keys.h"
#include "support/process.h"
#include "support/test_support.h"

namespace kestrova::test {
namespace {

const char* kSpokeId = "5B0E-0001";
const std::string kKey = "installer-test-key";
constexpr int64_t kHubSecond = 1'800'000'000;

// A headless kestrova on a prepared data folder under `home`.
struct Node {
  Node(const fs::path& home, std::map<std::string, std::string> env, const std::string& ready) {
    env["XDG_DATA_HOME"] = home.string();
    env["TMPDIR"] = (home / "tmp").string();
    env["KESTROVA_HEADLESS_KEY"] = kKey;
    env["KESTROVA_ADMIN_PASSWORD"] = kAdminPassword;
    fs::create_directories(home / "tmp");
    proc = std::make_unique<Process>(std::vector<std::string>{KESTROVA_BIN, "--headless", "--port", "0"}, env);
    EXPECT_NE(proc->wait_for_line(ready, std::chrono::seconds(60)), "") << proc->read_stderr();
    if (url().empty()) {
      EXPECT_NE(proc->wait_for_line("Headless shell listening on "), "");
    }
  }

  std::string url() const {
    std::smatch m;
    for (const auto& l : proc->lines())
      if (std::regex_match(l, m, std::regex("Headless shell listening on (http://127\\.0\\.0\\.1:\\d+)"))) return m[1];
    return "";
  }

  // The whole answer object: {"ok": ...} or {"error": ...}; null when the
  // process answered nothing.
  nlohmann::json call(const std::string& name, const nlohmann::json& args) {
    auto r = http_request("POST", url() + "/ipc/" + name, args.dump(),
                          {"Authorization: Bearer " + kKey, "Content-Type: application/json"});
    return r.status == 0 ? nlohmann::json() : nlohmann::json::parse(r.body, nullptr, false);
  }

  std::string login(const std::string& username) {
    auto r = call("login_user", {{"username", username}, {"password", kAdminPassword}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r.contains("ok") ? r["ok"].value("session_token", "") : "";
  }

  std::unique_ptr<Process> proc;
};

class InstallerHandout : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_port();
    hub_data = prepare_hub_folder(hub_home.path, port);
    spoke_data = prepare_hub_folder(spoke_home.path, port, "spoke");
    for (const auto& data : {hub_data, spoke_data}) {
      Db db = Db::open(data / "kestrova.db");
      db.exec("UPDATE network_config SET hub_ip = '127.0.0.1';"
              "UPDATE users SET password_changed = 1;"
              "INSERT INTO users (id, username, hashed_pw, role, created_at, password_changed)"
              "  SELECT 'U-DESK', 'desk', hashed_pw, 'staff', 5, 1 FROM users WHERE id = 'U-000001';");
    }
    Db::open(spoke_data / "kestrova.db").run("UPDATE settings SET machine_id = ?1", {kSpokeId});

    // A stand-in installer: a script that leaves a marker with its own path.
    installer = work.path / "setup.sh";
    marker = work.path / "installer-ran";
    std::ofstream(installer) << "#!/bin/sh\necho \"$0\" > '" << marker.string() << "'\n";
    ASSERT_TRUE(keys.sign(installer));

    set_hub_clock(kHubSecond);
    hub = std::make_unique<Node>(hub_home.path, std::map<std::string, std::string>{{"KESTROVA_TEST_CLOCK_FILE", clock_file.string()}},
                                 "Embedded HTTP Server listening on ");
    spoke = std::make_unique<Node>(spoke_home.path,
                                   std::map<std::string, std::string>{{"KESTROVA_UPDATE_PUBKEY", keys.key_line()}},
                                   "Headless shell listening on ");
  }

  void set_hub_clock(int64_t second) { std::ofstream(clock_file) << second << "\n"; }

  nlohmann::json upload(const std::string& token) {
    return hub->call("upload_spoke_update",
                     {{"sessionToken", token}, {"platform", "windows"}, {"filePath", installer.string()}});
  }

  nlohmann::json devices() { return hub->call("get_connected_devices", nlohmann::json::object())["ok"]; }

  // Download folders left in the spoke's temp folder.
  int download_folders() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(spoke_home.path / "tmp"))
      if (e.path().filename().string().rfind("kestrova-update-", 0) == 0) ++n;
    return n;
  }

  uint16_t port = 0;
  TempDir hub_home, spoke_home, work;
  MinisignKeys keys{work.path / "keys"};
  fs::path clock_file = work.path / "hub-clock";
  fs::path hub_data, spoke_data, installer, marker;
  std::unique_ptr<Node> hub, spoke;
};

TEST_F(InstallerHandout, SpokeStartsOnlyASignedInstallerAndTheHubListsItForAMinute) {
  std::string admin = hub->login("admin");
  ASSERT_EQ(upload(admin), nlohmann::json({{"ok", nullptr}}));
  fs::path stored = hub_data / "updates" / "kestrova-setup.exe";
  ASSERT_TRUE(fs::exists(stored.string() + ".minisig"));

  // Signing in on the spoke pings the hub, which now lists the spoke.
  ASSERT_NE(spoke->login("desk"), "");
  EXPECT_EQ(devices(), nlohmann::json::parse(R"({"total_count":1,"device_codes":["5B0E-0001"]})"));

  // Refused downloads start nothing, keep nothing and leave the spoke running.
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string error;
  } cases[] = {
      {"no signature beside the file", [&] { fs::remove(stored.string() + ".minisig"); },
       "Update not started: the hub sent no signature for the installer"},
      {"a byte added after signing",
       [&] {
         ASSERT_EQ(upload(admin), nlohmann::json({{"ok", nullptr}}));
         std::ofstream(stored, std::ios::app) << "rm -rf ~\n";
       },
       "Update not started: "},
      {"no installer at all", [&] { fs::remove(stored); }, "Update file not found on Hub"},
  };
  for (const auto& c : cases) {
    c.spoil();
    auto r = spoke->call("download_and_install_update", {{"platform", "windows"}});
    ASSERT_TRUE(r.contains("error")) << c.what << ": " << r.dump();
    EXPECT_EQ(r["error"].get<std::string>().rfind(c.error, 0), 0u) << c.what << ": " << r.dump();
    EXPECT_FALSE(fs::exists(marker)) << c.what;
    EXPECT_EQ(download_folders(), 0) << c.what;
    EXPECT_EQ(spoke->call("download_and_install_update", {{"platform", "android"}})["ok"],
              "http://127.0.0.1:" + std::to_string(port) + "/update/download/android")
        << c.what;
  }

  // A signed installer: started, and the spoke ends with 0 without answering.
  ASSERT_EQ(upload(admin), nlohmann::json({{"ok", nullptr}}));
  EXPECT_TRUE(spoke->call("download_and_install_update", {{"platform", "windows"}}).is_null());
  EXPECT_EQ(spoke->proc->wait(std::chrono::seconds(30)), 0) << spoke->proc->read_stderr();
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string ran = MinisignKeys::read(marker);
  EXPECT_TRUE(std::regex_search(ran, std::regex("/tmp/kestrova-update-[^/]+/kestrova-setup\\.exe\n$"))) << ran;
  EXPECT_EQ(ran.rfind((spoke_home.path / "tmp").string(), 0), 0u) << ran;

  // The hub keeps the stopped spoke for 59 more seconds, then drops it.
  set_hub_clock(kHubSecond + 59);
  EXPECT_EQ(devices()["device_codes"], nlohmann::json::array({kSpokeId}));
  set_hub_clock(kHubSecond + 60);
  EXPECT_EQ(devices(), nlohmann::json::parse(R"({"total_count":0,"device_codes":[]})"));
}

}  // namespace
}  // namespace kestrova::test
