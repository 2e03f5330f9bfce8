// The local copies: one pass with a clock the test sets, the pruning around
// the 14-day cut-off, failures, the period setting and the loop itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "backup/local_backups.h"
#include "backup_fixture.h"
#include "core/errors.h"

namespace kestrova::test {
namespace {

constexpr int64_t kNow = 1800000000;

// Sets access and modification time alike, on a link itself rather than on its target. An ASSERT
// in a helper only leaves the helper, so after a failure here the calling test still runs on.
void set_mtime(const fs::path& p, int64_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The inner braces close the stream before the time is set; a flush at a later close would stamp
// the file with the present again.
void touch(const fs::path& p, int64_t t) {
  { std::ofstream(p) << "x"; }
  set_mtime(p, t);
}

// `dir` is built from `app` and so must stay declared after it. The folder is not created here: a
// test that needs it beforehand makes it.
struct LocalBackupsTest : ::testing::Test {
  TestApp app;
  fs::path dir = app.rt.db_path.parent_path() / "backups";
  std::function<int64_t()> clock = [] { return kNow; };

  // Runs one pass at the fixed time and returns what it wrote to stderr. An empty string means a
  // pass without complaint; failures are read from this text, not caught as exceptions.
  std::string pass() {
    testing::internal::CaptureStderr();
    run_local_backup_pass(*app.rt.state.db, app.rt.db_path, clock);
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(LocalBackupsTest, PassCopiesAndPrunesAroundTheCutOff) {
  add_owner(app, app.admin_token(), "Ada");
  // The live file untouched for a month: its copy must still survive.
  set_mtime(app.rt.db_path, kNow - 30 * 86400);
  fs::create_directories(dir / "old-folder");
  const int64_t cutoff = kNow - kLocalBackupRetentionSeconds;
  // One second past the cut-off goes, while a file exactly on it stays (`at-cutoff.db` below), so
  // the comparison is strict. `notes.txt` shows that age decides and not the name.
  touch(dir / "kestrova_backup_1.db", cutoff - 1);
  touch(dir / "notes.txt", cutoff - 100000);
  touch(dir / "at-cutoff.db", cutoff);
  touch(dir / "recent.db", kNow - 60);
  set_mtime(dir / "old-folder", cutoff - 100000);

  EXPECT_EQ(pass(), "");
  fs::path copy = dir / "kestrova_backup_1800000000.db";
  EXPECT_EQ(owner_names_in(copy), std::vector<std::string>{"Ada"});
  EXPECT_EQ(file_mode(copy), 0600u);
  // In the SQLite header, 1 as write and read version marks a rollback journal, where WAL has 2.
  EXPECT_EQ(header_versions(copy), std::make_pair(1, 1));
  struct stat st;
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, kNow);

  EXPECT_FALSE(fs::exists(dir / "kestrova_backup_1.db"));
  EXPECT_FALSE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "at-cutoff.db"));
  EXPECT_TRUE(fs::exists(dir / "recent.db"));
  EXPECT_TRUE(fs::is_directory(dir / "old-folder"));
}

TEST_F(LocalBackupsTest, FailedCopyPrunesNothing) {
  fs::create_directories(dir / "kestrova_backup_1800000000.db" / "inside");  // the copy's name is taken
  touch(dir / "ancient.db", 1000);
  EXPECT_EQ(pass().rfind("Database backup failed: Failed to copy database: ", 0), 0u);
  EXPECT_TRUE(fs::exists(dir / "ancient.db"));
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
  // The two are the folder that occupies the copy's name and `ancient.db`.
  EXPECT_EQ(entries, 2);
}

TEST_F(LocalBackupsTest, FolderThatCannotBeMadeIsReportedInEveryPass) {
  // A dangling link where the folder belongs: it cannot be read nor made.
  fs::create_symlink(app.dir.path / "nowhere" / "backups", dir);
  // Two passes, so that a message given only the first time would be noticed. Once the link is
  // removed, the next pass makes the folder itself.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(pass().rfind("Database backup failed: Failed to create backup dir: ", 0), 0u);
  fs::remove(dir);
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(fs::exists(dir / "kestrova_backup_1800000000.db"));
  EXPECT_EQ(file_mode(dir), 0700u);
}

TEST_F(LocalBackupsTest, ASymlinkedFolderIsNeverFollowedAndARealOneIsMadePrivate) {
  // `backups` leading to the user's own folder of old files.
  fs::path theirs = app.dir.path / "documents";
  fs::create_directories(theirs);
  // Both files date from 1970, far before the cut-off, so a pass that followed the link would
  // prune them.
  touch(theirs / "tax-2024.pdf", 1000);
  touch(theirs / "photos.zip", 1000);
  fs::create_symlink(theirs, dir);
  std::string said = pass();
  EXPECT_EQ(said.rfind("Database backup failed: Failed to create backup dir: ", 0), 0u) << said;
  EXPECT_NE(said.find("symbolic link"), std::string::npos) << said;
  EXPECT_TRUE(fs::exists(theirs / "tax-2024.pdf"));
  EXPECT_TRUE(fs::exists(theirs / "photos.zip"));
  EXPECT_FALSE(fs::exists(theirs / "kestrova_backup_1800000000.db"));
  EXPECT_TRUE(fs::is_symlink(dir));

  // A real folder left open to everyone is private again after a pass.
  fs::remove(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all, fs::perm_options::replace);
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_TRUE(fs::exists(dir / "kestrova_backup_1800000000.db"));
}

TEST(LocalBackupPeriod, ReadsTheSettingAndRefusesAnythingButAPositiveWholeNumber) {
  unsetenv("KESTROVA_LOCAL_BACKUP_S");
  EXPECT_EQ(local_backup_period(), std::chrono::seconds(43200));
  setenv("KESTROVA_LOCAL_BACKUP_S", "60", 1);
  EXPECT_EQ(local_backup_period(), std::chrono::seconds(60));
  // `12x` and `1.5` begin with a valid number, ` 60` differs from a good value only by its space,
  // and the last one does not fit in 64 bits. A parser that stops at the first odd character or
  // skips blanks would fail here.
  for (const char* bad : {"", "0", "-5", "abc", "12x", "1.5", " 60", "99999999999999999999"}) {
    setenv("KESTROVA_LOCAL_BACKUP_S", bad, 1);
    EXPECT_THROW(local_backup_period(), CmdError) << "'" << bad << "'";
  }
  // Set-up refuses to start with it.
  TempDir d;
  // The variable still holds the last bad value from the loop. The absent folder shows that the
  // setting is read before set-up creates anything there.
  EXPECT_THROW(setup_app(d.path / "data"), CmdError);
  EXPECT_FALSE(fs::exists(d.path / "data"));
  unsetenv("KESTROVA_LOCAL_BACKUP_S");
}

TEST(LocalBackupLoop, FirstCopyComesOnePeriodAfterTheStart) {
  TestApp app;
  fs::path dir = app.rt.db_path.parent_path() / "backups";
  {
    // The period is short to keep the test quick, yet leaves time for the check on the next line
    // to run before the first copy. The inner scope destroys the loop before the names are
    // examined.
    LocalBackupLoop loop(app.rt.state.db, app.rt.db_path, std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(dir));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir) || fs::is_empty(dir)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no copy was made";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  for (auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.rfind("kestrova_backup_", 0), 0u) << name;
    EXPECT_EQ(e.path().extension(), ".db") << name;
  }
}

}  // namespace
}  // namespace kestrova::test
