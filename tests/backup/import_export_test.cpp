// Export and import through the dispatcher, with the dialog answers a user
// would give, on real database files in a temp folder.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <sys/stat.h>

#include <fstream>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "app/setup.h"
#include "backup/import_export.h"
#include "backup_fixture.h"
#include "core/schema.h"
#include "core/search_index.h"

namespace kestrova::test {
namespace {

const char* kCancelledExport = "Export cancelled by user.";
const char* kCancelledImport = "Import cancelled by user.";

// The schema's objects but the pickers' search index, which the program
// makes after a start or an import whatever the file held.
std::set<std::string> schema_objects(Db& db) {
  std::set<std::string> out;
  Stmt st(db, "SELECT type, name FROM sqlite_master");
  while (st.step())
    if (!is_search_index_object(st.text(1))) out.insert(st.text(0) + " " + st.text(1));
  return out;
}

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
  ASSERT_TRUE(wait_for_search_index(*app.rt.state.db));
  auto l = app.lock();
  // Every table and index but the pickers' search index, derived from the
  // rows and made again wherever the copy is opened.
  EXPECT_EQ(schema_objects(copy), schema_objects(l.db()));
  Stmt index(copy, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%search%'");
  index.first_row();
  EXPECT_EQ(index.int64(0), 0);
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

// A bcrypt text of cost 4 (nobody signs in with it here) and one of cost 31.
const std::string kHash = "'$2b$04$" + std::string(53, 'A') + "'";
const std::string kSlowHash = "'$2b$31$" + std::string(53, 'A') + "'";

// One of our files as start-up makes it (our schema, `page_size`), with an
// administrator, a staff member and one owner; `extra` runs afterwards.
void clinic_file(const fs::path& p, const std::string& extra = "", int page_size = 4096) {
  Db db = Db::open(p);
  db.exec("PRAGMA page_size = " + std::to_string(page_size));
  create_schema(db);
  db.exec("INSERT INTO users (id, username, hashed_pw, role, created_at, password_changed) VALUES "
          "('U-000001', 'admin', " + kHash + ", 'admin', 1, 1), ('U-2', 'sam', " + kHash + ", 'staff', 1, 1);"
          "INSERT INTO owners VALUES ('O-1', 'Imported', '555', 1);"
          "INSERT INTO network_config (id, mode, auth_token) VALUES (1, 'standalone', 'KR-0000-0000');"
          "INSERT INTO settings (clinic_name) VALUES ('Candidate');" + extra);
}

const std::string kPet = "INSERT INTO pets VALUES ('P-1', 'O-1', 'Rex', 'Dog', NULL);";

// The stored 8 bytes of `from` (a REAL, big-endian in its record) become
// those of `to`, as a file written by another program may hold them.
void replace_double(const fs::path& p, double from, double to) {
  auto big_endian = [](double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(u >> (56 - 8 * i));
    return out;
  };
  std::string bytes;
  {
    std::ifstream in(p, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  size_t at = bytes.find(big_endian(from));
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 8, big_endian(to));
  std::ofstream(p, std::ios::binary) << bytes;
}

// What start-up's schema alone makes.
std::set<std::string> our_objects() {
  Db mem = Db::open(":memory:");
  create_schema(mem);
  return schema_objects(mem);
}

// The candidate's pages of `index` overwritten with noise; its tables
// stay readable.
void garble_index(const fs::path& p, const std::string& index) {
  int64_t root;
  {
    Db db = Db::open(p);
    Stmt st(db, "SELECT rootpage FROM sqlite_master WHERE name = ?1");
    st.bind(1, index);
    st.first_row();
    root = st.int64(0);
  }
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((root - 1) * 4096);
  f << std::string(4096, 'Z');
}

// A WAL-mode file `w` whose last commit is only in its -wal, as a program
// that stopped without closing it leaves it.
void wal_file(const fs::path& w) {
  fs::create_directories(w.parent_path());
  clinic_file(w);
  Db writer = Db::open(w);
  writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0");
  writer.run("INSERT INTO owners (id, name, phone, created_at) VALUES ('O-W', 'In the WAL', NULL, 2)");
  fs::copy_file(w, w.string() + ".db");
  fs::copy_file(w.string() + "-wal", w.string() + ".db-wal");
  writer = Db();
  fs::rename(w.string() + ".db", w);
  fs::rename(w.string() + ".db-wal", w.string() + "-wal");
}

void wal_only_rows(const fs::path& p) {
  fs::path w = p.parent_path() / "writer" / "w.db";
  wal_file(w);
  fs::copy_file(w, p);
  fs::copy_file(w.string() + "-wal", p.string() + "-wal");
}

// A file elsewhere, for links to it: beside the case's folder.
fs::path elsewhere(const fs::path& p) { return p.parent_path().parent_path() / (p.parent_path().filename().string() + "-target") / "w.db"; }

TEST_F(ImportExportTest, ImportTakesOnlyASoundCopyOfOurTables) {
  const std::string cannot = "The chosen file cannot be imported: its table ";
  const fs::path live = app.rt.db_path;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string answer;  // "" for the success text
    std::vector<std::string> owners;
  } cases[] = {
      {"table names only", [](const fs::path& p) { make_db(p, clinic_tables_sql()); },
       "The chosen file is not a Kestrova database: its table 'appointments' has no column 'end_time'.", {"Live"}},
      {"a column missing",
       [](const fs::path& p) {
         Db db = Db::open(p);
         db.exec("CREATE TABLE owners (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER NOT NULL)");
         create_schema_tables(db);
       },
       "The chosen file is not a Kestrova database: its table 'owners' has no column 'phone'.", {"Live"}},
      {"a damaged index page",
       [](const fs::path& p) {
         std::string many;
         for (int i = 0; i < 300; ++i)
           many += "INSERT INTO owners VALUES ('O-" + std::to_string(i + 2) + "', 'Owner " + std::string(40, 'a' + i % 26) +
                   std::to_string(i) + "', '555', 1);";
         clinic_file(p, many);
         garble_index(p, "idx_owners_name");
       },
       "The chosen file is damaged: ", {"Live"}},
      {"triggers, a view, a table and an index of its own",
       [](const fs::path& p) { clinic_file(p, "CREATE TRIGGER promote AFTER INSERT ON owners BEGIN UPDATE users SET "
                                            "role = 'admin'; END; CREATE TRIGGER hide BEFORE INSERT ON audit_logs BEGIN "
                                            "SELECT RAISE(IGNORE); END; CREATE VIEW v AS SELECT * FROM users; CREATE "
                                            "TABLE extra (x); CREATE INDEX odd ON owners(created_at);"); },
       "", {"Imported"}},
      {"page size 1024", [](const fs::path& p) { clinic_file(p, "", 1024); }, "", {"Imported"}},
      {"rows only in its -wal", wal_only_rows, "", {"Imported", "In the WAL"}},
      // The -wal is the one beside the file a link finally names.
      {"a symbolic link to a file with rows only in its -wal",
       [](const fs::path& p) {
         wal_file(elsewhere(p));
         fs::create_symlink(elsewhere(p), p);
       },
       "", {"Imported", "In the WAL"}},
      {"a hard link to a file with rows only in its -wal",
       [](const fs::path& p) {
         wal_file(elsewhere(p));
         fs::create_hard_link(elsewhere(p), p);
       },
       "The chosen file is a database in WAL mode with several names (hard links), so its -wal file cannot be found.",
       {"Live"}},
      {"a link to the live database", [&](const fs::path& p) { fs::create_symlink(live, p); },
       "This is the clinic's own database file.", {"Live"}},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "The chosen file is not a regular file: ", {"Live"}},
      // Rows our columns cannot hold, which the clinic's lists and every
      // spoke's pull would trip over.
      {"text that is not UTF-8",
       [](const fs::path& p) { clinic_file(p, "INSERT INTO owners VALUES ('O-2', CAST(X'C328' AS TEXT), '555', 1);"); },
       cannot + "'owners' holds text that is not valid UTF-8 in column 'name'.", {"Live"}},
      {"text in an integer column",
       [](const fs::path& p) { clinic_file(p, "INSERT INTO owners VALUES ('O-2', 'Ann', '555', 'yesterday');"); },
       cannot + "'owners' holds a value of type text in column 'created_at', which cannot hold it.", {"Live"}},
      {"a blob name", [](const fs::path& p) { clinic_file(p, "INSERT INTO owners VALUES ('O-2', X'41', '555', 1);"); },
       cannot + "'owners' holds a value of type blob in column 'name', which cannot hold it.", {"Live"}},
      {"a NULL id", [](const fs::path& p) { clinic_file(p, "INSERT INTO owners VALUES (NULL, 'Ann', '555', 1);"); },
       cannot + "'owners' holds a row with no value in column 'id'.", {"Live"}},
      {"a password hash of cost 31",
       [&](const fs::path& p) { clinic_file(p, "UPDATE users SET hashed_pw = " + kSlowHash + " WHERE id = 'U-2';"); },
       cannot + "'users' holds a password hash in column 'hashed_pw' that is not a bcrypt hash of cost 4 to 14.",
       {"Live"}},
      {"no administrator", [](const fs::path& p) { clinic_file(p, "UPDATE users SET role = 'vet';"); },
       "The chosen file cannot be imported: none of its users is an administrator, so nobody could manage the "
       "accounts afterwards.",
       {"Live"}},
      // Numbers no JSON answer and no page can carry; a NaN reads as NULL.
      {"an infinite total",
       [](const fs::path& p) { clinic_file(p, kPet + "INSERT INTO invoices VALUES ('I-1', 'P-1', 9e999, 'unpaid', 1);"); },
       cannot + "'invoices' holds a number that is not finite in column 'total_amount'.", {"Live"}},
      {"an item amount of minus infinity",
       [](const fs::path& p) {
         clinic_file(p, kPet + "INSERT INTO invoices VALUES ('I-1', 'P-1', 1, 'unpaid', 1);"
                               "INSERT INTO invoice_items VALUES ('I-1-I01', 'I-1', 'x', -9e999);");
       },
       cannot + "'invoice_items' holds a number that is not finite in column 'amount'.", {"Live"}},
      {"a NaN amount",
       [](const fs::path& p) {
         clinic_file(p, kPet + "INSERT INTO invoices VALUES ('I-1', 'P-1', 1, 'unpaid', 1);"
                               "INSERT INTO invoice_items VALUES ('I-1-I01', 'I-1', 'x', 1234.5);");
         replace_double(p, 1234.5, std::numeric_limits<double>::quiet_NaN());
       },
       cannot + "'invoice_items' holds a row with no value in column 'amount'.", {"Live"}},
      // A lockout travels with no file: its administrator signs in.
      {"the only administrator locked until the end of time",
       [](const fs::path& p) { clinic_file(p, "UPDATE users SET failed_attempts = 5, lockout_until = 9223372036854775807;"); },
       "", {"Imported"}},
      {"a counter at its largest",
       [](const fs::path& p) { clinic_file(p, "INSERT INTO sqlite_sequence VALUES ('audit_logs', 9223372036854775807);"); },
       cannot + "'audit_logs' counts its ids up to 9223372036854775807, which leaves no room for new rows.", {"Live"}},
  };
  const auto ours = our_objects();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto l = app.lock();
      l->exec("DELETE FROM owners");
    }
    add_owner(app, token, "Live");
    fs::path folder = file("case" + std::to_string(++n));
    fs::create_directories(folder);
    fs::path candidate = folder / "candidate.db";
    c.make(candidate);
    fs::remove_all(folder / "writer");
    auto before = folder_bytes(folder);

    answer(candidate);
    Answer a = app.call("import_database", args());
    if (c.answer.empty()) {
      EXPECT_TRUE(a.ok) << a.body;
      EXPECT_EQ(test::count(app, "SELECT COUNT(*) FROM users WHERE failed_attempts != 0 OR lockout_until != 0"), 0);
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.body.substr(0, c.answer.size()), c.answer) << a.body;
    }
    EXPECT_EQ(owner_names(app), c.owners);
    {
      auto l = app.lock();
      EXPECT_EQ(schema_objects(l.db()), ours) << "nothing of the candidate's own";
      Stmt st(l.db(), "PRAGMA page_size");
      st.first_row();
      EXPECT_EQ(st.int64(0), 4096);
    }
    EXPECT_EQ(folder_bytes(folder), before) << "the candidate's bytes, and nothing left beside it";
    // Nothing of the import stays in the data folder.
    for (auto& e : fs::directory_iterator(app.rt.data_dir))
      EXPECT_EQ(e.path().filename().string().rfind("kestrova.db", 0), 0u) << e.path();

    // The clinic goes on: a new owner changes no role and leaves its audit
    // row, and a restart starts on the file.
    add_owner(app, token, "After");
    EXPECT_EQ(test::count(app, "SELECT COUNT(*) FROM users WHERE role = 'admin'"), 1);
    EXPECT_EQ(test::count(app, "SELECT COUNT(*) FROM audit_logs WHERE action = 'create_owner' AND target_id IN "
                               "(SELECT id FROM owners WHERE name = 'After')"),
              1);
    EXPECT_NO_THROW({ AppRuntime again = setup_app(app.rt.data_dir); });
  }
}

// Table -> its columns as the engine describes them, in order: name, type,
// NOT NULL, default, key.
std::map<std::string, std::vector<std::string>> shape_of(Db& db) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& t : column_texts(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%'"))
    out[t] = column_texts(db, "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || ifnull(dflt_value, '-') || ' ' "
                              "|| pk FROM pragma_table_info('" + t + "') ORDER BY cid");
  out["(triggers)"] = column_texts(db, "SELECT name || ' ' || sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
  return out;
}

// The pickers find a file's owners and pets once the keeper has indexed
// them: the pet by its own name, the owner by the phone's digits.
std::vector<std::string> found(Db& db) {
  return column_texts(db, "SELECT group_concat(p.id) || '/' || (SELECT group_concat(o.id) FROM owners o WHERE o.rowid "
                          "IN (SELECT id FROM owner_search_words WHERE word = '15550142') AND o.rowid IN (SELECT id "
                          "FROM owner_search_words WHERE word = 'ångström')) FROM pets p WHERE p.rowid IN (SELECT id "
                          "FROM pet_search_words WHERE word = 'zoë')");
}

TEST_F(ImportExportTest, AFreshAMigratedAndAnImportedFileHaveOneSchema) {
  std::map<std::string, std::vector<std::string>> fresh;
  ASSERT_TRUE(wait_for_search_index(*app.rt.state.db));
  {
    auto l = app.lock();
    fresh = shape_of(l.db());
  }
  // A file of an earlier version: our tables without the columns that
  // migrations add, and without the pickers' search index.
  fs::path older = file("older") / "kestrova.db";
  fs::create_directories(older.parent_path());
  {
    Db db = Db::open(older);
    create_schema(db);
    auto required = required_columns();
    for (const auto& [table, columns] : shape_of(db)) {
      if (table == "(triggers)") continue;
      for (const auto& c : columns)
        if (std::string name = c.substr(0, c.find(' ')); !required[table].count(name))
          db.exec("ALTER TABLE " + table + " DROP COLUMN " + name);
    }
    db.exec("INSERT INTO owners VALUES ('O-1', 'Ångström', '+1 (555) 0142', 1);"
            "INSERT INTO pets VALUES ('P-1', 'O-1', 'Zoë', 'Cat', NULL);");
    db.exec("INSERT INTO users (id, username, hashed_pw, role, created_at) VALUES ('U-000001', 'admin', " + kHash +
            ", 'admin', 1)");
  }
  fs::copy_file(older, file("older.db"));

  // Imported: the live file has every column at once, before any restart
  // (a hub records its changes with them).
  answer(file("older.db"));
  app.ok("import_database", args());
  // Its owners and pets are found by the pickers once the index is built
  // again over them.
  ASSERT_TRUE(wait_for_search_index(*app.rt.state.db));
  {
    auto l = app.lock();
    EXPECT_EQ(shape_of(l.db()), fresh);
    EXPECT_EQ(found(l.db()), std::vector<std::string>{"P-1/O-1"});
  }
  // Started on: migrated to the same.
  AppRuntime migrated = setup_app(older.parent_path());
  ASSERT_TRUE(wait_for_search_index(*migrated.state.db));
  auto l = migrated.state.db->lock();
  EXPECT_EQ(shape_of(l.db()), fresh);
  EXPECT_EQ(found(l.db()), std::vector<std::string>{"P-1/O-1"});
}

TEST_F(ImportExportTest, ImportAcceptsTheNineTablesWithoutTheOthers) {
  // Our nine tables with their columns (as an earlier version made them,
  // without the columns that migrations add), the others missing.
  {
    Db db = Db::open(file("nine.db"));
    db.exec("CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, hashed_pw TEXT NOT NULL, role TEXT "
            "NOT NULL, created_at INTEGER NOT NULL);"
            "CREATE TABLE owners (id TEXT PRIMARY KEY, name TEXT NOT NULL, phone TEXT, created_at INTEGER NOT NULL);"
            "CREATE TABLE pets (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, name TEXT NOT NULL, species TEXT NOT NULL, "
            "breed TEXT);"
            "CREATE TABLE clinic_queue (id TEXT PRIMARY KEY, pet_id TEXT NOT NULL, status TEXT NOT NULL, joined_at "
            "INTEGER NOT NULL, notes TEXT);"
            "CREATE TABLE appointments (id TEXT PRIMARY KEY, pet_id TEXT NOT NULL, title TEXT NOT NULL, start_time "
            "INTEGER NOT NULL, end_time INTEGER NOT NULL, notes TEXT);"
            "CREATE TABLE medical_records (id TEXT PRIMARY KEY, pet_id TEXT NOT NULL, notes TEXT, date_added INTEGER NOT "
            "NULL);"
            "CREATE TABLE invoices (id TEXT PRIMARY KEY, pet_id TEXT NOT NULL, total_amount REAL NOT NULL, status TEXT "
            "NOT NULL, created_at INTEGER NOT NULL);"
            "CREATE TABLE inventory (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, item_type TEXT NOT NULL, stock "
            "INTEGER NOT NULL, unit TEXT NOT NULL);"
            "CREATE TABLE settings (id INTEGER PRIMARY KEY AUTOINCREMENT);"
            "INSERT INTO owners VALUES ('O-1', 'Old', NULL, 1);"
            "INSERT INTO users VALUES ('U-000001', 'admin', " + kHash + ", 'admin', 1);");
  }
  answer(file("nine.db"));
  app.ok("import_database", args());
  auto l = app.lock();
  EXPECT_EQ(column_texts(l.db(), "SELECT id FROM owners"), std::vector<std::string>{"O-1"});
  // The tables it lacked are our empty ones; added columns take their defaults.
  EXPECT_EQ(column_texts(l.db(), "SELECT name FROM sqlite_master WHERE name = 'prescriptions'").size(), 1u);
  EXPECT_EQ(column_texts(l.db(), "SELECT CAST(password_changed AS TEXT) || failed_attempts FROM users"),
            std::vector<std::string>{"00"});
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

// An older database left under the chosen name, as a copy of a data folder
// to a stick leaves it: its -wal, -shm or hot -journal must not become part
// of the export, which a read-write open by any tool would otherwise fold in.
void older_with_wal(const fs::path& p) { wal_file(p); }

void older_with_hot_journal(const fs::path& p) {
  fs::path w = p.parent_path() / "writer" / "w.db";
  fs::create_directories(w.parent_path());
  clinic_file(w);
  Db writer = Db::open(w);
  // A tiny cache spills the change to the file mid-transaction, after the
  // journal that undoes it is on disk: the state a crash leaves.
  writer.exec("PRAGMA cache_size = 1; BEGIN");
  for (int i = 0; i < 200; ++i)
    writer.run("INSERT INTO owners (id, name, phone, created_at) VALUES (?1, ?2, NULL, 1)",
               {"O-" + std::to_string(i + 10), std::string(300, 'm')});
  fs::copy_file(w, p);
  fs::copy_file(w.string() + "-journal", p.string() + "-journal");
  writer.exec("ROLLBACK");
}

TEST_F(ImportExportTest, ExportOverAnOlderDatabaseTakesNoneOfItsCompanions) {
  add_owner(app, token, "Friday");
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
  } cases[] = {{"a -wal and -shm", older_with_wal}, {"a hot -journal", older_with_hot_journal}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dest = file("stick" + std::to_string(++n)) / "kestrova.db";
    c.make(dest);
    ASSERT_TRUE(fs::exists(dest.string() + "-wal") || fs::exists(dest.string() + "-journal"));
    answer(dest);
    app.ok("export_database", args());
    for (const char* suffix : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(dest.string() + suffix)) << suffix;
    // Read as any tool would, read-write.
    {
      Db db = Db::open(dest);
      Stmt st(db, "PRAGMA integrity_check");
      st.first_row();
      EXPECT_EQ(st.text(0), "ok");
    }
    EXPECT_EQ(owner_names_in(dest), std::vector<std::string>{"Friday"});
  }
}

TEST_F(ImportExportTest, ExportTakesTheLongestNameTheFolderAccepts) {
  add_owner(app, token, "Ada");
  struct Case {
    std::string typed, saved;
  } cases[] = {
      {std::string(252, 'n') + ".db", std::string(252, 'n') + ".db"},  // 255 bytes
      {std::string(252, 'e'), std::string(252, 'e') + ".db"},          // the extension fits
      {std::string(253, 'x'), std::string(253, 'x')},                  // it does not: the name as typed
  };
  for (const auto& c : cases) {
    answer(file(c.typed));
    EXPECT_EQ(app.ok("export_database", args()),
              "Database exported successfully to \"" + file(c.saved).string() + "\"");
    EXPECT_EQ(header_versions(file(c.saved)), std::make_pair(1, 1));
    EXPECT_EQ(owner_names_in(file(c.saved)), std::vector<std::string>{"Ada"});
  }
}

// An export that cannot be put in place (the chosen name is a folder)
// leaves the folder as it found it: an older database's companions stay,
// and nothing of the copy is left.
TEST_F(ImportExportTest, AFailedExportLeavesTheFolderAsItFoundIt) {
  fs::path folder = file("stick");
  fs::create_directories(folder / "kestrova.db");
  std::ofstream(folder / "kestrova.db-wal") << "older wal";
  std::ofstream(folder / "kestrova.db-shm") << "older shm";
  auto before = folder_bytes(folder);
  answer(folder / "kestrova.db");
  EXPECT_EQ(app.err("export_database", args()).rfind("Failed to export database: ", 0), 0u);
  EXPECT_EQ(folder_bytes(folder), before);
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
