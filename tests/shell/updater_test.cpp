// The update component against a stand-in release feed on 127.0.0.1, with a
// key pair made for the test.
#include "shell/updater.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base64.h"
#include "core/version.h"
#include "support/minisign_keys.h"
#include "support/process.h"
#include "support/test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::MinisignKeys;

std::string read(const fs::path& p) { return MinisignKeys::read(p); }
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

TEST(UpdaterVersions, SemanticOrder) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"0.1.1", "0.1.0", true},      {"0.2.0", "0.1.9", true},         {"0.10.0", "0.9.0", true},
      {"0.1.0", "0.1.0", false},     {"0.0.9", "0.1.0", false},        {"v0.1.1", "0.1.0", true},
      {"0.1.1-beta", "0.1.0", true}, {"0.1.0-beta", "0.1.0", false},   {"0.1.0", "0.1.0-rc.1", true},
      {"1.0.0-rc.10", "1.0.0-rc.9", true}, {"1.0.0-alpha", "1.0.0-1", true}, {"0.1.0+build.5", "0.1.0", false},
      {"", "0.1.0", false},          {"1.2", "0.1.0", false},          {"1.x.0", "0.1.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_newer(c.candidate, c.current), c.newer) << c.candidate;
}

TEST(UpdaterFeed, ReadsPlatformsOrDirectEntry) {
  auto r = read_release_feed(
      R"({"version":"0.2.0","notes":"n","pub_date":"d","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
      "0.1.0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "u");
  EXPECT_EQ(r->signature, "s");
  EXPECT_EQ(read_release_feed(R"({"version":"0.2.0","url":"u2","signature":"s2"})", "0.1.0")->url, "u2");
  EXPECT_FALSE(read_release_feed(R"({"version":"0.1.0","url":"u","signature":"s"})", "0.1.0"));
  try {
    read_release_feed(R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", "0.1.0");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("not found"), std::string::npos);
  }
}

// An installed program folder, a signed release package for it, and the
// stand-in feed offering that package.
class UpdaterInstall : public ::testing::Test {
 protected:
  test::TempDir dir;
  MinisignKeys keys{dir.path / "keys"};
  fs::path installed = dir.path / "opt" / "kestrova";
  fs::path feed_dir = dir.path / "feed";
  std::unique_ptr<test::Process> feed;
  std::string base;

  void SetUp() override {
    fs::create_directories(installed);
    write(installed / "kestrova", "old program");
    fs::create_directories(feed_dir);
    fs::create_directories(dir.path / "release");
    write(dir.path / "release" / "kestrova", "new program");
    write(dir.path / "release" / "kestrova_window.so", "new window");
    std::string tar = "tar -czf '" + (feed_dir / "pkg.tar.gz").string() + "' -C '" + (dir.path / "release").string() +
                      "' kestrova kestrova_window.so";
    ASSERT_EQ(std::system(tar.c_str()), 0);
    ASSERT_TRUE(keys.sign(feed_dir / "pkg.tar.gz"));
    feed = std::make_unique<test::Process>(
        std::vector<std::string>{"python3", std::string(KESTROVA_SOURCE_DIR) + "/tests/shell/stand_in_feed.py",
                                 "--dir", feed_dir.string()},
        std::map<std::string, std::string>{});
    std::string line = feed->wait_for_line("port ");
    ASSERT_FALSE(line.empty());
    base = "http://127.0.0.1:" + line.substr(5);
  }

  void offer(const std::string& version, const std::string& signature) {
    nlohmann::json f = {{"version", version},
                        {"notes", "fixes"},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", base + "/pkg.tar.gz"}, {"signature", signature}}}}}};
    write(feed_dir / "feed.json", f.dump());
  }
  std::string good_signature() { return base64_encode(read(feed_dir.string() + "/pkg.tar.gz.minisig")); }
};

TEST_F(UpdaterInstall, NoReleaseThenSignedReleaseInstalled) {
  Updater u(base + "/feed", keys.key_line(), installed);
  EXPECT_TRUE(u.check().is_null());  // 204: nothing offered

  offer("0.2.0", good_signature());
  auto update = u.check();
  EXPECT_EQ(update["available"], true);
  EXPECT_EQ(update["version"], "0.2.0");
  u.download_and_install();
  EXPECT_EQ(read(installed / "kestrova"), "new program");
  EXPECT_EQ(read(installed / "kestrova_window.so"), "new window");
  int leftovers = 0;
  for (const auto& e : fs::directory_iterator(installed.parent_path())) leftovers += e.path() != installed;
  EXPECT_EQ(leftovers, 0);
}

TEST_F(UpdaterInstall, TamperedOrForeignSignatureRefusedAndNothingChanged) {
  std::string sig = good_signature();
  write(feed_dir / "pkg.tar.gz", read(feed_dir / "pkg.tar.gz") + "x");
  offer("0.2.0", sig);
  Updater u(base + "/feed", keys.key_line(), installed);
  ASSERT_FALSE(u.check().is_null());
  try {
    u.download_and_install();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Update refused: Signature verification failed");
  }
  EXPECT_EQ(read(installed / "kestrova"), "old program");

  MinisignKeys other(dir.path / "other");
  Updater foreign(base + "/feed", other.key_line(), installed);
  ASSERT_FALSE(foreign.check().is_null());
  EXPECT_THROW(foreign.download_and_install(), std::runtime_error);
  EXPECT_EQ(read(installed / "kestrova"), "old program");
}

TEST_F(UpdaterInstall, UnreachableFeedAndBuildFolder) {
  Updater nowhere("http://127.0.0.1:1/feed", keys.key_line(), installed);
  try {
    nowhere.check();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("error sending request for url"), std::string::npos);
  }
  write(installed / "CMakeCache.txt", "");
  offer("0.2.0", good_signature());
  Updater u(base + "/feed", keys.key_line(), installed);
  ASSERT_FALSE(u.check().is_null());
  EXPECT_THROW(u.download_and_install(), std::runtime_error);
  EXPECT_EQ(read(installed / "kestrova"), "old program");
}

}  // namespace
}  // namespace kestrova
