// Export and import through the dispatcher, with the dialog answers a user
// would give, on real database files in a temp folder.
#include <gtest/gtest.h>

#include "backup/import_export.h"
#include "backup_fixture.h"

namespace kestrova::test {
namespace {

const char* kCancelledExport = "Export cancelled by user.";
const char* kCancelledImport = "Import cancelled by user.";

struct ImportExportTest : ::testing::Test {
  TestApp app;
  std::string token = app.admin_token();

  json args() { return {{"sessionToken", token}}; }
  void answer(const fs::path& p) { app.dialogs.push_answers({p.string()}); }
  void cancel() { app.dialogs.push_answers({std::nullopt}); }
  fs::path file(const std::string& name) { return app.dir.path / name; }
};

TEST_F(ImportExportTest, ExportThenImportRestoresChangedRows) {
  add_owner(app, token, "Ada");
  add_owner(app, token, "Bert");
  answer(file("saved.db"));
  EXPECT_EQ(app.ok("export_database", args()),
            "Database exported successfully to \"" + file("saved.db").string() + "\"");
  EXPECT_EQ(audit_rows(app).back(), (AuditRow{"U-000001", "export_database", "system",
                                             "Exported database backup to local filesystem"}));
  EXPECT_EQ(file_mode(file("saved.db")), 0600u);

  add_owner(app, token, "Cleo");
  {
    auto l = app.lock();
    l.db().run("UPDATE owners SET name = 'Ada Changed' WHERE name = 'Ada'");
  }
  answer(file("saved.db"));
  EXPECT_TRUE(app.ok("import_database", args()).is_string());
  EXPECT_EQ(owner_names(app), (std::vector<std::string>{"Ada", "Bert"}));
  // The chosen file stays where it was.
  EXPECT_TRUE(fs::exists(file("saved.db")));
}

TEST_F(ImportExportTest, ExportIsOneRollbackJournalFileWithEveryTable) {
  answer(file("copy.db"));
  app.ok("export_database", args());
  EXPECT_EQ(header_versions(file("copy.db")), std::make_pair(1, 1));
  EXPECT_FALSE(fs::exists(file("copy.db-wal")));
  EXPECT_FALSE(fs::exists(file("copy.db-journal")));
  Db copy = Db::open_read_only(file("copy.db"));
  auto l = app.lock();
  EXPECT_EQ(column_texts(copy, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            column_texts(l.db(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"));
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(app.dir.path)) ++entries;
  EXPECT_EQ(entries, 2);  // data/ and copy.db
}

TEST_F(ImportExportTest, ExportReplacesAnExistingFileAndAddsTheDefaultExtension) {
  {
    std::ofstream(file("old.db")) << "not a database";
  }
  answer(file("old.db"));
  app.ok("export_database", args());
  EXPECT_EQ(header_versions(file("old.db")).first, 1);

  answer(file("typed"));
  EXPECT_EQ(app.ok("export_database", args()),
            "Database exported successfully to \"" + file("typed.db").string() + "\"");
  EXPECT_TRUE(fs::exists(file("typed.db")));
  EXPECT_FALSE(fs::exists(file("typed")));
}

TEST_F(ImportExportTest, ExportRefusals) {
  auto before = audit_rows(app);
  cancel();
  EXPECT_EQ(app.err("export_database", args()), kCancelledExport);

  // Onto the live file or its WAL: refused, and the live database intact.
  add_owner(app, token, "Ada");
  before = audit_rows(app);
  for (const fs::path& live : {app.rt.db_path, fs::path(app.rt.db_path.string() + "-wal"),
                                app.dir.path / "data" / "." / "kestrova.db"}) {
    answer(live);
    EXPECT_EQ(app.err("export_database", args()),
              "Failed to export database: the chosen file is the live database itself")
        << live;
  }
  EXPECT_EQ(owner_names(app), std::vector<std::string>{"Ada"});

  answer(file("no-such-folder/copy.db"));
  EXPECT_EQ(app.err("export_database", args()).rfind("Failed to export database: ", 0), 0u);
  EXPECT_EQ(audit_rows(app), before);

  std::string vet = app.session_for(app.add_user("vera", "vet"));
  EXPECT_EQ(app.err("export_database", {{"sessionToken", vet}}),
            "Permission denied: User role 'vet' is not authorized for this action");
  EXPECT_EQ(app.err("import_database", {{"sessionToken", vet}}),
            "Permission denied: User role 'vet' is not authorized for this action");
}

TEST_F(ImportExportTest, ImportRefusesBadSourcesAndLeavesTheLiveDatabaseAlone) {
  add_owner(app, token, "Ada");
  {
    std::ofstream(file("text.db")) << std::string(4096, 'x');
  }
  make_db(file("no-settings.db"), clinic_tables_sql("settings"));
  make_db(file("no-owners.db"), clinic_tables_sql("owners"));
  struct Case {
    std::optional<fs::path> chosen;
    std::string answer;
  } cases[] = {
      {std::nullopt, kCancelledImport},
      {file("text.db"), "Invalid backup file: missing expected table 'users'. Import aborted."},
      {file("no-settings.db"), "Invalid backup file: missing expected table 'settings'. Import aborted."},
      {file("no-owners.db"), "Invalid backup file: missing expected table 'owners'. Import aborted."},
      {file("missing.db"), "Failed to open source backup database: unable to open database file"},
  };
  for (const auto& c : cases) {
    if (c.chosen)
      answer(*c.chosen);
    else
      cancel();
    EXPECT_EQ(app.err("import_database", args()), c.answer) << (c.chosen ? c.chosen->string() : "cancel");
    EXPECT_EQ(owner_names(app), std::vector<std::string>{"Ada"});
  }
  // A missing file is not created by the attempt.
  EXPECT_FALSE(fs::exists(file("missing.db")));
  // No lock is left taken: a write goes through at once.
  add_owner(app, token, "Bert");
}

TEST_F(ImportExportTest, ImportAcceptsTheNineTablesWithoutTheOthers) {
  make_db(file("nine.db"), clinic_tables_sql() + "INSERT INTO owners VALUES ('O-1');");
  answer(file("nine.db"));
  app.ok("import_database", args());
  auto l = app.lock();
  EXPECT_EQ(column_texts(l.db(), "SELECT id FROM owners"), std::vector<std::string>{"O-1"});
  EXPECT_EQ(column_texts(l.db(), "SELECT name FROM sqlite_master WHERE name = 'prescriptions'").size(), 0u);
}

TEST_F(ImportExportTest, ImportedWalFileLeavesLiveInWalAndLaterExportHoldsTheLatestCommit) {
  // A clinic file in WAL mode whose last commit is still only in its WAL.
  fs::path src = file("wal-source.db");
  answer(src);
  app.ok("export_database", args());
  Db writer = Db::open(src);
  writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0");
  writer.run("INSERT INTO owners (id, name, phone, created_at) VALUES ('O-W', 'In the WAL', NULL, 1)");
  ASSERT_GT(fs::file_size(src.string() + "-wal"), 0u);

  answer(src);
  app.ok("import_database", args());
  EXPECT_EQ(owner_names(app), std::vector<std::string>{"In the WAL"});
  {
    auto l = app.lock();
    EXPECT_EQ(journal_mode(l.db()), "wal");
  }

  add_owner(app, token, "Latest");
  answer(file("after.db"));
  app.ok("export_database", args());
  EXPECT_FALSE(fs::exists(file("after.db-wal")));
  EXPECT_EQ(header_versions(file("after.db")), std::make_pair(1, 1));
  EXPECT_EQ(owner_names_in(file("after.db")), (std::vector<std::string>{"In the WAL", "Latest"}));
}

TEST(QuotedPathText, EscapesLikeALiteral) {
  struct Case {
    std::string path, text;
  } cases[] = {
      {"/home/a/kestrova_backup.db", "\"/home/a/kestrova_backup.db\""},
      {"D:\\Backups\\kestrova_backup.db", "\"D:\\\\Backups\\\\kestrova_backup.db\""},
      {"/tmp/say \"hi\".db", "\"/tmp/say \\\"hi\\\".db\""},
      {"/tmp/a\nb\tc\x01.db", "\"/tmp/a\\nb\\tc\\u{1}.db\""},
      {"/tmp/café.db", "\"/tmp/café.db\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_path_text(c.path), c.text);
}

}  // namespace
}  // namespace kestrova::test
