// The installer hand-out on loopback: a real hub that keeps a signed
// stand-in installer and a real spoke of its release, and a spoke whose
// hub's address is answered by a stand-in offering releases and installers
// signed under various names. The hub reads its clock from a file the test
// writes, so its one-minute device window passes without waiting.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <signal.h>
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
    shell = wait_for_headless(*proc, kKey);
    EXPECT_NE(shell.url, "");
  }

  // The whole answer object: {"ok": ...} or {"error": ...}; null when the
  // process answered nothing.
  nlohmann::json call(const std::string& name, const nlohmann::json& args) {
    auto r = shell.ipc(name, args.dump());
    return r.status == 0 ? nlohmann::json() : nlohmann::json::parse(r.body, nullptr, false);
  }

  std::string login(const std::string& username) {
    auto r = call("login_user", {{"username", username}, {"password", kAdminPassword}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r.contains("ok") ? r["ok"].value("session_token", "") : "";
  }

  std::unique_ptr<Process> proc;
  Headless shell;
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

TEST_F(InstallerHandout, HubKeepsTheSignedInstallerListsTheSpokeForAMinuteAndASpokeOfItsReleaseStartsNone) {
  std::string admin = hub->login("admin");
  ASSERT_EQ(upload(admin), nlohmann::json({{"ok", nullptr}}));
  fs::path stored = hub_data / "updates" / "kestrova-setup.exe";
  ASSERT_TRUE(fs::exists(stored.string() + ".minisig"));

  // Signing in on the spoke pings the hub, which now lists the spoke.
  ASSERT_NE(spoke->login("desk"), "");
  EXPECT_EQ(devices(), nlohmann::json::parse(R"({"total_count":1,"device_codes":["5B0E-0001"]})"));

  // A hub of the spoke's own release offers nothing to install.
  EXPECT_EQ(spoke->call("download_and_install_update", {{"platform", "windows"}}),
            nlohmann::json({{"error", "Update not started: the hub offers release 0.1.0, which is not newer than this "
                                      "one (0.1.0)."}}));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(download_folders(), 0);
  EXPECT_EQ(spoke->call("download_and_install_update", {{"platform", "android"}})["ok"],
            "http://127.0.0.1:" + std::to_string(port) + "/update/download/android");

  // The hub keeps a spoke that stopped for 59 more seconds, then drops it.
  spoke->proc->signal(SIGTERM);
  EXPECT_EQ(spoke->proc->wait(), 0);
  set_hub_clock(kHubSecond + 59);
  EXPECT_EQ(devices()["device_codes"], nlohmann::json::array({kSpokeId}));
  set_hub_clock(kHubSecond + 60);
  EXPECT_EQ(devices(), nlohmann::json::parse(R"({"total_count":0,"device_codes":[]})"));
}

// A spoke whose hub's address answers with a stand-in: anything there can
// name a release and serve a signed installer, but only the one signed for
// a release newer than the spoke's, as the release the stand-in names, is
// started.
TEST(InstallerFromTheHubsAddress, OnlyTheInstallerSignedForTheNewerReleaseOfferedIsStarted) {
  TempDir home, work;
  fs::path hub_dir = work.path / "hub";
  fs::create_directories(hub_dir);
  MinisignKeys keys{work.path / "keys"};
  fs::path marker = work.path / "installer-ran";
  // Installers as a release builder signs them, each under its own name.
  auto signed_installer = [&](const std::string& version) {
    fs::path f = work.path / ("kestrova-" + version + "-setup.exe");
    std::ofstream(f) << "#!/bin/sh\necho \"$0\" > '" << marker.string() << "'\n";
    EXPECT_TRUE(keys.sign(f));
    return f;
  };
  fs::path old_release = signed_installer("0.0.1"), new_release = signed_installer("0.2.0");
  auto serve = [&](const std::string& info, const fs::path& installer, bool with_signature = true) {
    std::error_code ec;
    for (const char* name : {"info", "windows", "windows.minisig"}) fs::remove(hub_dir / name, ec);
    if (!info.empty()) std::ofstream(hub_dir / "info") << info;
    if (installer.empty()) return;
    fs::copy_file(installer, hub_dir / "windows");
    if (with_signature) fs::copy_file(installer.string() + ".minisig", hub_dir / "windows.minisig");
  };

  Process stand_in({"python3", std::string(KESTROVA_SOURCE_DIR) + "/tests/shell/stand_in_feed.py", "--dir",
                    hub_dir.string()},
                   {});
  std::string line = stand_in.wait_for_line("port ");
  ASSERT_FALSE(line.empty());
  auto port = static_cast<uint16_t>(std::stoi(line.substr(5)));
  fs::path data = prepare_hub_folder(home.path, port, "spoke");
  {
    Db db = Db::open(data / "kestrova.db");
    db.exec("UPDATE network_config SET hub_ip = '127.0.0.1'");
    db.run("UPDATE settings SET machine_id = ?1", {kSpokeId});
  }
  Node spoke(home.path, {{"KESTROVA_UPDATE_PUBKEY", keys.key_line()}}, "Headless shell listening on ");

  const std::string not_started = "Update not started: ";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string error;
  } cases[] = {
      {"an older hub", [&] { serve(R"({"version":"0.0.1"})", old_release); },
       "The hub runs an older release, 0.0.1; update the hub."},
      {"an older signed installer offered as newer", [&] { serve(R"({"version":"0.2.0"})", old_release); },
       not_started + "the installer offered as release 0.2.0 was signed as kestrova-0.0.1-setup.exe, not as "
                     "kestrova-0.2.0-setup.exe"},
      {"no version named", [&] { serve("", new_release); }, not_started + "the hub did not say which release it runs"},
      {"no signature", [&] { serve(R"({"version":"0.2.0"})", new_release, false); },
       not_started + "the hub sent no signature for the installer"},
      {"a byte added after signing",
       [&] {
         serve(R"({"version":"0.2.0"})", new_release);
         std::ofstream(hub_dir / "windows", std::ios::app) << "rm -rf ~\n";
       },
       not_started + "Signature verification failed"},
      {"no installer", [&] { serve(R"({"version":"0.2.0"})", {}); }, "Update file not found on Hub"},
  };
  for (const auto& c : cases) {
    c.prepare();
    EXPECT_EQ(spoke.call("download_and_install_update", {{"platform", "windows"}}), nlohmann::json({{"error", c.error}}))
        << c.what;
    EXPECT_FALSE(fs::exists(marker)) << c.what;
  }
  for (const auto& e : fs::directory_iterator(home.path / "tmp"))
    EXPECT_NE(e.path().filename().string().rfind("kestrova-update-", 0), 0u) << e.path();

  // The installer signed for the newer release offered: started, and the
  // spoke ends with 0 without answering.
  serve(R"({"version":"0.2.0"})", new_release);
  EXPECT_TRUE(spoke.call("download_and_install_update", {{"platform", "windows"}}).is_null());
  EXPECT_EQ(spoke.proc->wait(std::chrono::seconds(30)), 0) << spoke.proc->read_stderr();
  // The script makes its marker, then writes its line in it.
  std::string ran;
  EXPECT_TRUE(until([&] { return (ran = MinisignKeys::read(marker)).ends_with("\n"); }));
  EXPECT_TRUE(std::regex_search(ran, std::regex("/tmp/kestrova-update-[^/]+/kestrova-setup\\.exe\n$"))) << ran;
  EXPECT_EQ(ran.rfind((home.path / "tmp").string(), 0), 0u) << ran;
}

}  // namespace
}  // namespace kestrova::test
