// The update component against a stand-in release feed on 127.0.0.1, with a
// key pair made for the test.
#include "shell/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <functional>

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
// The temporary stream is closed at the end of the statement, so the file is complete for whatever
// reads it next. Existing content is replaced.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

TEST(UpdaterVersions, SemanticOrder) {
  // Number parts compare as numbers, so 0.10.0 beats 0.9.0 and rc.10 beats rc.9. A pre-release
  // ranks below its own release, and a word ranks above a number among pre-release parts. Build
  // metadata after the plus makes no difference, and a leading v is accepted. A candidate that is
  // not three numbers is never newer, so a bad feed offers nothing.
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
  // Two layers: the outer result says whether the feed was readable, the inner one whether it
  // holds a newer release.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->url, "u");
  EXPECT_EQ((*r)->signature, "s");
  auto direct = read_release_feed(R"({"version":"0.2.0","url":"u2","signature":"s2"})", "0.1.0");
  ASSERT_TRUE(direct && *direct);
  EXPECT_EQ((*direct)->url, "u2");
  // An equal version is a success without a release, not an error.
  auto same = read_release_feed(R"({"version":"0.1.0","url":"u","signature":"s"})", "0.1.0");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // A newer version without an entry for this platform is an error, so it is not mistaken for
  // being up to date.
  auto other = read_release_feed(R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
                                 "0.1.0");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.kind, ErrorKind::NotFound);
  EXPECT_EQ(other.error, "Release for platform linux-x86_64 not found in the feed");
  auto unreadable = read_release_feed("[]", "0.1.0");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error, "Failed to read the update feed: not a JSON object");
}

// The file name the release steps give version 0.2.0's package.
const std::string kPackage = "kestrova-0.2.0-linux-x86_64.tar.gz";

// One entry of a hand-made package: a plain file, a folder, or what a
// package must not hold (links, FIFOs).
struct Entry {
  std::string name;
  unsigned type;          // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO
  // Hard links use it for their target as well, though their type is AE_IFREG.
  std::string content;    // a plain file's bytes, or a link's target
  bool hard_link = false;
  uint64_t sparse_size = 0;  // a plain file of this size: `content` at its start, then a hole
};

// Writes the entries in order as a gzipped tar through libarchive, which can make links, FIFOs and
// holes without such files existing on disk. It returns void because the ASSERT macros need that.
void write_package(const fs::path& out, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, 0755);
    // Tested before the type, since a hard link is also marked AE_IFREG and would otherwise be
    // written as a plain file.
    if (e.hard_link) archive_entry_set_hardlink(en, e.content.c_str());
    else if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.content.c_str());
    else if (e.sparse_size) {
      // The header declares the full size, but only the range holding the content is listed as
      // data. The rest is a hole, so a file of over 1 GiB costs the package just a few bytes.
      archive_entry_set_size(en, static_cast<la_int64_t>(e.sparse_size));
      archive_entry_sparse_add_entry(en, 0, static_cast<la_int64_t>(e.content.size()));
    } else if (e.type == AE_IFREG) archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
    ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    // Links, folders and FIFOs have a header only; a hard link's content is its target and must
    // not be written as data.
    if (e.type == AE_IFREG && !e.hard_link) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// An installed program folder, a signed release package for it, and the
// stand-in feed offering that package. Temp files go to a folder of the
// test's own, so what a refused update leaves behind can be seen.
class UpdaterInstall : public ::testing::Test {
 protected:
  // Stays the first member: the paths below are initialised from it, and members are destroyed in
  // reverse order, so the folder outlives the feed process.
  test::TempDir dir;
  MinisignKeys keys{dir.path / "keys"};
  fs::path installed = dir.path / "opt" / "kestrova";
  fs::path feed_dir = dir.path / "feed";
  fs::path tmp = dir.path / "tmp";
  std::unique_ptr<test::Process> feed;
  std::string base;

  void SetUp() override {
    fs::create_directories(installed);
    write(installed / "kestrova", "old program");
    fs::create_directories(feed_dir);
    fs::create_directories(tmp);
    // Set before an Updater runs, so that its temp files land where expect_untouched looks for
    // them.
    setenv("TMPDIR", tmp.c_str(), 1);
    fs::create_directories(dir.path / "release");
    write(dir.path / "release" / "kestrova", "new program");
    write(dir.path / "release" / "kestrova_window.so", "new window");
    // With -C the two files sit at the top of the archive, without the release folder's name in
    // their paths.
    std::string tar = "tar -czf '" + (feed_dir / kPackage).string() + "' -C '" + (dir.path / "release").string() +
                      "' kestrova kestrova_window.so";
    ASSERT_EQ(std::system(tar.c_str()), 0);
    ASSERT_TRUE(keys.sign(feed_dir / kPackage));
    feed = std::make_unique<test::Process>(
        std::vector<std::string>{"python3", std::string(KESTROVA_SOURCE_DIR) + "/tests/shell/stand_in_feed.py",
                                 "--dir", feed_dir.string()},
        std::map<std::string, std::string>{});
    // The feed picks its port and prints it, so waiting for this line also waits for the feed to
    // start. From "port 40123" the substr below keeps "40123".
    std::string line = feed->wait_for_line("port ");
    ASSERT_FALSE(line.empty());
    base = "http://127.0.0.1:" + line.substr(5);
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  // Replaces the feed's answer; until the first call the feed offers nothing. The signature is
  // passed separately from the file, so that a test can pair a package with one that does not fit.
  void offer(const std::string& version, const std::string& signature, const std::string& file = kPackage) {
    nlohmann::json f = {{"version", version},
                        {"notes", "fixes"},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", base + "/" + file}, {"signature", signature}}}}}};
    write(feed_dir / "feed.json", f.dump());
  }
  // Reads the .minisig file beside the package at the time of the call, so the package must be
  // signed first, and a signature fetched before a new signing is out of date.
  std::string signature_of(const std::string& file) { return base64_encode(read(feed_dir / (file + ".minisig"))); }
  std::string good_signature() { return signature_of(kPackage); }

  // The failure's text of a check and install of what the feed offers.
  std::string install_failure() {
    // A new Updater for each call, so no earlier check carries over. The success and
    // nothing-offered texts differ from every expected failure, so an unwanted success shows up in
    // the comparison.
    Updater u(base + "/feed", keys.key_line(), installed);
    auto offered = u.check();
    if (!offered) return offered.error;
    if (offered->is_null()) return "nothing offered";
    Status installed = u.download_and_install();
    return installed ? "installed" : installed.error;
  }
  // The old program, alone in its parent folder, and no temp file left.
  void expect_untouched(const std::string& what) {
    EXPECT_EQ(read(installed / "kestrova"), "old program") << what;
    int beside = 0;
    // Each entry other than the program folder adds one, so a staging or backup folder left beside
    // it is counted.
    for (const auto& e : fs::directory_iterator(installed.parent_path())) beside += e.path() != installed;
    EXPECT_EQ(beside, 0) << what;
    EXPECT_TRUE(fs::is_empty(tmp)) << what;
  }
};

TEST_F(UpdaterInstall, NoReleaseThenSignedReleaseInstalled) {
  // One Updater serves both checks, which shows that an empty answer does not keep a later check
  // from finding a release.
  Updater u(base + "/feed", keys.key_line(), installed);
  auto nothing = u.check();
  ASSERT_TRUE(nothing) << nothing.error;
  EXPECT_TRUE(nothing->is_null());  // 204: nothing offered

  offer("0.2.0", good_signature());
  auto update = u.check();
  ASSERT_TRUE(update) << update.error;
  EXPECT_EQ((*update)["available"], true);
  EXPECT_EQ((*update)["version"], "0.2.0");
  Status installed_now = u.download_and_install();
  EXPECT_TRUE(installed_now) << installed_now.error;
  EXPECT_EQ(read(installed / "kestrova"), "new program");
  EXPECT_EQ(read(installed / "kestrova_window.so"), "new window");
  int leftovers = 0;
  // The replaced program must not remain under another name beside the new one.
  for (const auto& e : fs::directory_iterator(installed.parent_path())) leftovers += e.path() != installed;
  EXPECT_EQ(leftovers, 0);
}

TEST_F(UpdaterInstall, TamperedOrForeignSignatureRefusedAndNothingChanged) {
  // Taken before the package gains a byte, so the signature is genuine but belongs to the earlier
  // content.
  std::string sig = good_signature();
  write(feed_dir / kPackage, read(feed_dir / kPackage) + "x");
  offer("0.2.0", sig);
  EXPECT_EQ(install_failure(), "Update refused: Signature verification failed");
  EXPECT_EQ(read(installed / "kestrova"), "old program");

  MinisignKeys other(dir.path / "other");
  Updater foreign(base + "/feed", other.key_line(), installed);
  // The check passes although the key is foreign: signatures matter only once the package is
  // installed. A failed check has no value, so value_or turns it into JSON null, and is_object
  // then fails the test cleanly.
  ASSERT_TRUE(foreign.check().value.value_or(nullptr).is_object());
  Status refused = foreign.download_and_install();
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.kind, ErrorKind::BadInput) << refused.error;
  EXPECT_EQ(read(installed / "kestrova"), "old program");
}

TEST_F(UpdaterInstall, UnreachableFeedAndBuildFolder) {
  Updater nowhere("http://127.0.0.1:1/feed", keys.key_line(), installed);
  auto unanswered = nowhere.check();
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.kind, ErrorKind::Failure);
  // A match at position 0 compares just the beginning, since the cause that follows is the
  // transport's own wording.
  EXPECT_EQ(unanswered.error.rfind("error sending request for url (http://127.0.0.1:1/feed): ", 0), 0u)
      << unanswered.error;
  // This file in the program folder is what marks it as a build folder; the offer itself is valid,
  // so nothing else can cause the refusal.
  write(installed / "CMakeCache.txt", "");
  offer("0.2.0", good_signature());
  EXPECT_EQ(install_failure(), "A development build is not updated in place");
  EXPECT_EQ(read(installed / "kestrova"), "old program");
}

// A feed that controls the address cannot pass an older signed release off
// as a newer one, nor install a package that is not plain files.
TEST_F(UpdaterInstall, RefusesPackagesSignedAsAnotherReleaseOrHoldingLinksAndChangesNothing) {
  const std::string old_package = "kestrova-0.0.1-linux-x86_64.tar.gz";
  // The bytes are the same as the new package's and the signature is valid. Only the file name it
  // was signed under differs, so the refusal must come from comparing that name with the offered
  // version.
  fs::copy_file(feed_dir / kPackage, feed_dir / old_package);
  ASSERT_TRUE(keys.sign(feed_dir / old_package));
  const std::string refused = "Update refused: the package holds a link or special file: ";
  // Put beside the forbidden entry in most cases, so that the package is not refused for lacking
  // the program.
  const Entry program{"kestrova", AE_IFREG, "new program"};
  struct Case {
    // The closure sets up the package or the offer just before its turn; the cases share one feed
    // folder, so each builds on what the one before left there.
    std::string what;
    std::function<void()> prepare;
    std::string failure;
  } cases[] = {
      {"an old release offered as 99.0.0", [&] { offer("99.0.0", signature_of(old_package), old_package); },
       "Update refused: the package offered as version 99.0.0 was signed as " + old_package +
           ", not as kestrova-99.0.0-linux-x86_64.tar.gz"},
      {"a signature naming no file",
       [&] {
         ASSERT_TRUE(keys.sign(feed_dir / kPackage, false, "kestrova 0.2.0"));
         offer("0.2.0", good_signature());
       },
       "Update refused: the package offered as version 0.2.0 was signed without a file name, not as " + kPackage},
      {"the program as a link", [&] { write_package(feed_dir / kPackage, {{"kestrova", AE_IFLNK, "/bin/true"}}); },
       refused + "kestrova"},
      {"a folder linked outside",
       [&] { write_package(feed_dir / kPackage, {program, {"data", AE_IFLNK, "/etc"}}); }, refused + "data"},
      {"a hard link to an outside file",
       [&] { write_package(feed_dir / kPackage, {program, {"passwd", AE_IFREG, "/etc/passwd", true}}); },
       refused + "passwd"},
      {"a FIFO", [&] { write_package(feed_dir / kPackage, {program, {"pipe", AE_IFIFO, ""}}); }, refused + "pipe"},
      // A few bytes of package that would unpack past 1 GiB (a hole here;
      // a run of zeros compresses as well).
      {"a file of 1 GiB and a byte",
       [&] { write_package(feed_dir / kPackage, {program, {"zeros", AE_IFREG, "z", false, (uint64_t(1) << 30) + 1}}); },
       "Update refused: the package unpacks to 1025 MiB, more than the 1 GiB an update may take"},
  };
  for (const auto& c : cases) {
    c.prepare();
    // Cases that write a new package are told apart by their expected text. They need a fresh
    // signature, or the refusal would be for the signature and not for the contents. The first two
    // cases make their own offers, which must not be overwritten here.
    if (c.failure.rfind(refused, 0) == 0 || c.failure.find("unpacks to") != std::string::npos) {
      ASSERT_TRUE(keys.sign(feed_dir / kPackage)) << c.what;
      offer("0.2.0", good_signature());
    }
    // For the last case the sum is 2^30 + 1 bytes plus the 11 of "new program", just over 1024
    // MiB, and the message rounds it up to 1025.
    EXPECT_EQ(install_failure(), c.failure) << c.what;
    expect_untouched(c.what);
  }
}

// A body past 512 MiB is cut off: streamed to its file, never held in
// memory (the peak resident size stays far below the body's), and the file
// is gone afterwards.
TEST_F(UpdaterInstall, OversizedDownloadIsCutOffWithoutHoldingIt) {
  // The signature belongs to another file, but the size limit ends the download first, so the
  // failure names the size.
  offer("0.2.0", good_signature(), "endless");
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(install_failure(), "Update refused: the package is larger than 512 MiB");
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // Linux gives ru_maxrss in KiB, so the bound is 128 MiB, a quarter of what would be held if the
  // body stayed in memory up to the limit. It is a peak that never falls, so a buffer freed in the
  // meantime would still show.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 128 * 1024) << "KiB";
  expect_untouched("oversized");
}

}  // namespace
}  // namespace kestrova
