// The stepped copy against another program that holds the live file.
#include <gtest/gtest.h>

#include "backup/live_copy.h"
#include "backup_fixture.h"
#include "core/db_check.h"
#include "core/errors.h"

namespace kestrova::test {
namespace {

TEST(LiveCopy, LockedLiveFileIsReportedAfterTheRetriesAndNothingChanges) {
  TestApp app;
  std::string token = app.admin_token();
  add_owner(app, token, "Ada");
  fs::path src = app.dir.path / "source.db";
  make_db(src, clinic_tables_sql() + "INSERT INTO owners VALUES ('O-1');");

  // Another program with a write transaction open on the live file.
  Db other = Db::open(app.rt.db_path);
  other.exec("BEGIN EXCLUSIVE");

  CandidateFile candidate(src, app.dir.path);
  Db& source = candidate.db();
  CopyPacing fast;
  fast.busy_wait = std::chrono::milliseconds(1);
  {
    auto l = app.lock();
    try {
      copy_into_live_database(source, l.db(), fast);
      ADD_FAILURE() << "the copy went through a locked file";
    } catch (const CmdError& e) {
      EXPECT_STREQ(e.what(),
                   "Database is locked by another process (e.g., a DB browser). Please close other programs using "
                   "the database and try again.");
    }
  }
  other.exec("ROLLBACK");
  EXPECT_EQ(owner_names(app), std::vector<std::string>{"Ada"});

  // Once the other program lets go, the same copy goes through.
  {
    auto l = app.lock();
    copy_into_live_database(source, l.db(), fast);
    EXPECT_EQ(journal_mode(l.db()), "wal");
  }
  auto l = app.lock();
  EXPECT_EQ(column_texts(l.db(), "SELECT id FROM owners"), std::vector<std::string>{"O-1"});
}

}  // namespace
}  // namespace kestrova::test
