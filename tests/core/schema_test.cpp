// Creating, migrating and seeding kestrova.db on real files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>

#include "app/setup.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/password.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

// A row is expected (the test fails without one).
int64_t row_int(Db& db, const std::string& sql) {
  // A failed expectation does not leave the helper, because gtest's fatal checks need a function
  // that returns void. The SQL is printed so the failing query can be told apart.
  Stmt st(db, sql);
  EXPECT_TRUE(st.step()) << sql;
  return st.int64(0);
}

// The same for a text column. Several columns are often joined with || into one text; in SQL a
// single NULL makes the whole result NULL, so such a query also checks that none of its parts is
// NULL.
std::string one_text(Db& db, const std::string& sql) {
  Stmt st(db, sql);
  EXPECT_TRUE(st.step()) << sql;
  return st.text(0);
}

// Gives each test its own temporary folder and a known administrator password. The variable
// belongs to the whole process, so it is set again before each test; one test removes it and the
// next must not notice.
struct SetupEnv : ::testing::Test {
  void SetUp() override { setenv("KESTROVA_ADMIN_PASSWORD", kAdminPassword, 1); }
  TempDir tmp;
  // Only a path: the folder is not created here, so a test that puts a file in it before the first
  // start has to make it.
  fs::path data() { return tmp.path / "data"; }
};

}  // namespace

TEST_F(SetupEnv, FreshFolderGetsSchemaAndSeedRows) {
  AppRuntime rt = setup_app(data() / "deeper");  // missing parents are created
  auto l = rt.state.db->lock();
  Db& db = l.db();
  // 17 tables of records; the pickers' search index comes after the start.
  EXPECT_EQ(row_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' AND name "
                        "NOT LIKE 'pet\\_search%' ESCAPE '\\' AND name NOT LIKE 'owner\\_search%' ESCAPE '\\' AND "
                        "name != 'search_index_state'"),
            17);
  // Two of them are a hub's memory of the link: admitted nonces and the
  // answers to named changes.
  EXPECT_EQ(row_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('hub_nonces', 'hub_change_ids')"), 2);
  // The nine listed indexes keep their names; three more serve the audit
  // page and a pet's deletion.
  EXPECT_EQ(row_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN ('idx_owners_name', "
                        "'idx_owners_phone', 'idx_pets_owner_id', 'idx_pets_name', 'idx_medical_records_pet_id', "
                        "'idx_invoices_pet_id', 'idx_invoice_items_invoice_id', 'idx_prescriptions_pet_id', "
                        "'idx_prescriptions_record_id')"),
            9);
  // SQLite names the indexes it makes for itself sqlite_autoindex_..., so they are not counted
  // here. A new idx_ index changes this number.
  EXPECT_EQ(row_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), 12);
  // Write-ahead log, with a full sync at each commit.
  EXPECT_EQ(one_text(db, "PRAGMA journal_mode"), "wal");
  // SQLite reports the FULL setting as 2. It belongs to the connection and not to the file, so it
  // has to be read through the connection that setup_app opened.
  EXPECT_EQ(row_int(db, "PRAGMA synchronous"), 2);
  // SQLite normally removes this file when the last connection closes, so it is looked for while
  // the runtime is still open.
  EXPECT_TRUE(fs::exists(data() / "deeper" / "kestrova.db-wal"));
  EXPECT_EQ(row_int(db, "SELECT COUNT(*) FROM users"), 1);
  // One string checks id, name, role and the password_changed flag, which is 0 for the seeded
  // administrator.
  EXPECT_EQ(one_text(db, "SELECT id || '/' || username || '/' || role || '/' || password_changed FROM users"),
            "U-000001/admin/admin/0");
  EXPECT_EQ(one_text(db, "SELECT mode || '/' || hub_ip || '/' || hub_port FROM network_config WHERE id = 1"),
            "standalone/127.0.0.1/7890");
  // The token is generated, so only its shape can be checked.
  std::string token = one_text(db, "SELECT auth_token FROM network_config WHERE id = 1");
  EXPECT_TRUE(std::regex_match(token, std::regex("KR-[0-9A-F]{4}-[0-9A-F]{4}"))) << token;
  EXPECT_EQ(row_int(db, "SELECT COUNT(*) FROM settings WHERE machine_id IS NULL AND clinic_name IS NULL"), 1);
  EXPECT_EQ(row_int(db, "SELECT COUNT(*) FROM cloud_settings"), 0);
  // SQLite leaves foreign keys off unless a connection turns them on, so this too tells how
  // setup_app opened the database.
  EXPECT_EQ(row_int(db, "PRAGMA foreign_keys"), 1);
  // The administrator's hash is bcrypt, never the password itself.
  EXPECT_EQ(one_text(db, "SELECT substr(hashed_pw, 1, 7) FROM users"), "$2b$12$");
  // The runtime also carries the configuration it loaded, and it has to agree with the seeded row.
  EXPECT_TRUE(rt.config && rt.config->mode == "standalone");
}

TEST_F(SetupEnv, TheSearchIndexIsMadeAfterTheStart) {
  AppRuntime rt = setup_app(data());
  // setup_app can return before the index is complete, so the tables are counted only after this
  // wait.
  ASSERT_TRUE(wait_for_search_index(*rt.state.db));
  auto l = rt.state.db->lock();
  // Two tables of words, each with the table of the rows they were taken
  // from and the table of rows marked since; the state; three triggers on
  // each table.
  EXPECT_EQ(row_int(l.db(), "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('pet_search_words', "
                            "'owner_search_words', "
                            "'pet_search_rows', 'owner_search_rows', 'pet_search_stale', 'owner_search_stale', "
                            "'search_index_state')"),
            7);
  // This counts the triggers of the whole file, so one added for some other purpose changes the
  // number as well.
  EXPECT_EQ(row_int(l.db(), "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'"), 6);
}

// Seeding has to be repeatable: a later start must not replace the token or the password hash, nor
// add rows beside the ones that are there.
TEST_F(SetupEnv, SecondStartChangesNothing) {
  std::string before;
  {
    AppRuntime rt = setup_app(data());
    auto l = rt.state.db->lock();
    // Both tables hold one row, so the join without a condition gives exactly one. A bcrypt hash
    // has a random salt, so hashing even the same password again would show up as a different
    // text.
    before = one_text(l.db(), "SELECT auth_token || hashed_pw FROM network_config, users");
  }
  // The first runtime and its lock ended with the block above, so this is a real second start on
  // the closed file.
  AppRuntime rt = setup_app(data());
  auto l = rt.state.db->lock();
  EXPECT_EQ(one_text(l.db(), "SELECT auth_token || hashed_pw FROM network_config, users"), before);
  // One row each in users, settings and network_config makes 3; a start that seeded one of them
  // twice would make it 4.
  EXPECT_EQ(row_int(l.db(), "SELECT COUNT(*) FROM users") + row_int(l.db(), "SELECT COUNT(*) FROM settings") +
                row_int(l.db(), "SELECT COUNT(*) FROM network_config"),
            3);
}

// Files left by earlier versions, each prepared before the first start.
struct LegacyCase {
  const char* name;
  const char* prepare;  // SQL run on an empty file
  const char* check;    // SQL answering 1 when the start did the right thing
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second Test base
// beside the one from SetupEnv.
class LegacyFile : public SetupEnv, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyFile, StartsAndIsBroughtUpToDate) {
  fs::create_directories(data());
  {
    // The block closes this connection before the start, which then finds the old file as an
    // earlier run would have left it.
    Db db = Db::open(data() / "kestrova.db");
    db.exec(GetParam().prepare);
  }
  AppRuntime rt = setup_app(data());
  // One of the checks reads the search tables, so all cases wait for them.
  ASSERT_TRUE(wait_for_search_index(*rt.state.db));
  auto l = rt.state.db->lock();
  EXPECT_EQ(row_int(l.db(), GetParam().check), 1) << GetParam().name;
}

// Columns added to old rows get usable values: 0 for the sign-in counters and '[]' for
// attachments. Search words are lower-cased with their accents kept, and a phone is reduced to its
// digits: '(555) 01-99' is found as '5550199'. Each search query asks for two words on the same
// row, for example 'zoë' and 'manx' for P2. The old network token is replaced only on an exact
// match, case included, and its row keeps its mode. A users table that already has someone in it
// gets no seeded administrator.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyFile,
    ::testing::Values(
        LegacyCase{"users without the sign-in columns",
                   "CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, hashed_pw TEXT NOT NULL, "
                   "role TEXT NOT NULL DEFAULT 'staff', created_at INTEGER NOT NULL);"
                   "INSERT INTO users VALUES ('KD-00000001', 'vet1', 'x', 'vet', 5);",
                   "SELECT COUNT(*) = 1 FROM users WHERE id = 'KD-00000001' AND password_changed = 0 AND "
                   "failed_attempts = 0 AND lockout_until = 0"},
        LegacyCase{"medical records without attachments",
                   "CREATE TABLE owners (id TEXT PRIMARY KEY, name TEXT NOT NULL, phone TEXT, created_at INTEGER NOT "
                   "NULL);"
                   "CREATE TABLE pets (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, name TEXT NOT NULL, species TEXT "
                   "NOT NULL, breed TEXT, FOREIGN KEY(owner_id) REFERENCES owners(id));"
                   "CREATE TABLE medical_records (id TEXT PRIMARY KEY, pet_id TEXT NOT NULL, notes TEXT, date_added "
                   "INTEGER NOT NULL, FOREIGN KEY(pet_id) REFERENCES pets(id));"
                   "INSERT INTO owners VALUES ('O1', 'Ann', NULL, 1); INSERT INTO pets VALUES ('P1', 'O1', 'Rex', "
                   "'Dog', NULL); INSERT INTO medical_records VALUES ('M1', 'P1', 'n', 2);",
                   "SELECT attachments = '[]' FROM medical_records WHERE id = 'M1'"},
        LegacyCase{"owners and pets without the search index",
                   "CREATE TABLE owners (id TEXT PRIMARY KEY, name TEXT NOT NULL, phone TEXT, created_at INTEGER NOT "
                   "NULL);"
                   "CREATE TABLE pets (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, name TEXT NOT NULL, species TEXT "
                   "NOT NULL, breed TEXT, FOREIGN KEY(owner_id) REFERENCES owners(id));"
                   "INSERT INTO owners VALUES ('O1', 'Élodie Ñúñez', '(555) 01-99', 1), ('O2', 'Bo', NULL, 2);"
                   "INSERT INTO pets VALUES ('P1', 'O1', 'Rex', 'Dog', NULL), ('P2', 'O2', 'Zoë', 'Cat', 'Manx');",
                   "SELECT (SELECT group_concat(p.id) FROM pet_search_words a JOIN pet_search_words b ON b.id = a.id "
                   "JOIN pets p ON p.rowid = a.id WHERE a.word = 'zoë' AND b.word = 'manx') = 'P2' AND (SELECT "
                   "group_concat(o.id) FROM owner_search_words a JOIN owner_search_words b ON b.id = a.id JOIN owners "
                   "o ON o.rowid = a.id WHERE a.word = 'ñúñez' AND b.word = '5550199') = 'O1'"},
        LegacyCase{"settings without its two columns",
                   "CREATE TABLE settings (id INTEGER PRIMARY KEY AUTOINCREMENT);",
                   "SELECT COUNT(*) = 1 FROM settings WHERE machine_id IS NULL AND clinic_name IS NULL"},
        LegacyCase{"the legacy network token is replaced",
                   "CREATE TABLE network_config (id INTEGER PRIMARY KEY, mode TEXT NOT NULL DEFAULT 'standalone', "
                   "hub_ip TEXT, hub_port INTEGER DEFAULT 7890, auth_token TEXT);"
                   "INSERT INTO network_config VALUES (1, 'hub', NULL, 7890, 'MARLOWE-NET-PASS01');",
                   "SELECT auth_token GLOB 'KR-[0-9A-F][0-9A-F][0-9A-F][0-9A-F]-[0-9A-F][0-9A-F][0-9A-F][0-9A-F]' "
                   "AND mode = 'hub' FROM network_config WHERE id = 1"},
        LegacyCase{"a token differing only in case is kept",
                   "CREATE TABLE network_config (id INTEGER PRIMARY KEY, mode TEXT NOT NULL DEFAULT 'standalone', "
                   "hub_ip TEXT, hub_port INTEGER DEFAULT 7890, auth_token TEXT);"
                   "INSERT INTO network_config VALUES (1, 'spoke', '10.0.0.2', 7890, 'marlowe-net-pass01');",
                   "SELECT auth_token = 'marlowe-net-pass01' FROM network_config WHERE id = 1"},
        LegacyCase{"users without U-000001 get no administrator",
                   "CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, hashed_pw TEXT NOT NULL, "
                   "role TEXT NOT NULL DEFAULT 'staff', created_at INTEGER NOT NULL);"
                   "INSERT INTO users VALUES ('KD-00000002', 'staff1', 'x', 'staff', 5);",
                   "SELECT COUNT(*) = 1 AND MAX(id) = 'KD-00000002' FROM users"}),
    [](const auto& info) {
      // A gtest parameter name may hold only letters, digits and underscores, so "users without
      // the sign-in columns" becomes users_without_the_sign_in_columns. Two cases must not end up
      // with the same name.
      std::string n = info.param.name;
      for (auto& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST_F(SetupEnv, ForeignKeysAreEnforced) {
  AppRuntime rt = setup_app(data());
  auto l = rt.state.db->lock();
  Db& db = l.db();
  // No owner has the id 'nobody', so the pet is refused. The same insert with a real owner goes
  // through below, which shows that the reference was the reason.
  EXPECT_THROW(db.run("INSERT INTO pets (id, owner_id, name, species) VALUES ('P1', 'nobody', 'Rex', 'Dog')"),
               DbError);
  db.run("INSERT INTO owners (id, name, created_at) VALUES ('O1', 'Ann', 1)");
  db.run("INSERT INTO pets (id, owner_id, name, species) VALUES ('P1', 'O1', 'Rex', 'Dog')");
  // Deleting an owner who still has a pet is refused; the deletion does not carry over to the pet.
  EXPECT_THROW(db.run("DELETE FROM owners WHERE id = 'O1'"), DbError);
}

TEST_F(SetupEnv, DataFolderWithQuoteStillStarts) {
  // An apostrophe ends a text literal in SQL, so a path placed in a statement without quoting
  // would break the start.
  fs::path odd = tmp.path / "it's here";
  AppRuntime rt = setup_app(odd);
  EXPECT_TRUE(fs::exists(odd / "kestrova.db"));
}

TEST_F(SetupEnv, PruningAtStartKeepsRowsExactlyThirtyDaysOld) {
  {
    // This first start only creates the tables, so that audit rows can be added before the second
    // one.
    AppRuntime rt = setup_app(data());
  }
  // Thirty days are 30 * 86400 = 2592000 seconds. The row to keep is 30 seconds younger than that,
  // which leaves the second start 30 seconds to reach its pruning. The row to drop is one second
  // older and only gets older while the test runs.
  int64_t now = *unix_seconds();
  {
    Db db = Db::open(data() / "kestrova.db");
    // A little slack so the start's own clock reading is not overtaken.
    db.run("INSERT INTO audit_logs (user_id, action, target_id, details, timestamp) VALUES ('u', 'a', 't', 'keep', ?1)",
           {now - 2592000 + 30});
    db.run("INSERT INTO audit_logs (user_id, action, target_id, details, timestamp) VALUES ('u', 'a', 't', 'drop', ?1)",
           {now - 2592001});
  }
  AppRuntime rt = setup_app(data());
  auto l = rt.state.db->lock();
  // Were both rows still there, the two details would come back joined by a comma.
  EXPECT_EQ(one_text(l.db(), "SELECT group_concat(details) FROM audit_logs"), "keep");
}

TEST_F(SetupEnv, ClockBefore1970EndsSetup) {
  // Ten seconds before the epoch is a time that set-up cannot use as a timestamp, and it ends with
  // an error instead of storing a negative one.
  set_clock_for_tests([] { return TimePoint(std::chrono::seconds(-10)); });
  try {
    setup_app(data());
    FAIL() << "set-up succeeded";
  } catch (const CmdError& e) {
    EXPECT_STREQ(e.what(), "System time error");
  }
  // The replaced clock is shared by the whole process, so it is put back for the tests that
  // follow.
  set_clock_for_tests(nullptr);
}

TEST_F(SetupEnv, GeneratedAdminPasswordGoesToAPrivateFile) {
  // Without the variable, set-up has to make up a password itself.
  unsetenv("KESTROVA_ADMIN_PASSWORD");
  // The capture has to begin before set-up, since the notice is printed while it runs.
  testing::internal::CaptureStdout();
  AppRuntime rt = setup_app(data());
  std::string out = testing::internal::GetCapturedStdout();
  fs::path file = data() / "initial-admin-password";
  ASSERT_TRUE(fs::exists(file));
  // Only the owner may read and write the file. The mask leaves just the nine permission bits to
  // compare.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(file);
  std::string pw;
  // getline drops the line end, which would otherwise count as part of the password.
  std::getline(in, pw);
  // A generated password has to meet the same rules as a chosen one.
  EXPECT_EQ(check_password_rules(pw), PasswordRule::Ok);
  // The output names the file, which is how the person installing learns where the password is.
  EXPECT_NE(out.find(file.string()), std::string::npos);
  EXPECT_EQ(out.find(pw), std::string::npos) << "the password itself must never be printed";
  auto l = rt.state.db->lock();
  // The stored hash has to belong to the password in the file, or nobody could sign in with it.
  EXPECT_TRUE(verify_password(pw, one_text(l.db(), "SELECT hashed_pw FROM users")));
}

TEST_F(SetupEnv, UnopenableDatabaseEndsSetupWithItsText) {
  fs::create_directories(data() / "kestrova.db");  // a folder where the file should be
  try {
    setup_app(data());
    FAIL() << "set-up succeeded";
  } catch (const CmdError& e) {
    // rfind from position 0 tests for a beginning. The rest is the database's own message and is
    // left open.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to open database: ", 0), 0u) << e.what();
  }
}

TEST_F(SetupEnv, MigrationFailureOtherThanAnExistingColumnEndsSetup) {
  fs::create_directories(data());
  {
    // A view where a table is expected: its migration cannot add a column.
    Db db = Db::open(data() / "kestrova.db");
    // The name settings is taken by a view, and SQLite cannot add a column to one. This is not the
    // failure of a column that already exists, so set-up must stop.
    db.exec("CREATE VIEW settings AS SELECT 1 AS id");
  }
  try {
    setup_app(data());
    FAIL() << "setup went on with a schema it could not migrate";
  } catch (const CmdError& e) {
    // The text carries the statement that failed as well as the database's reason, so it tells
    // which migration stopped the start.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to migrate the database (ALTER TABLE settings ADD COLUMN machine_id "
                                          "TEXT): Cannot add a column to a view",
                                          0),
              0u)
        << e.what();
  }
}
