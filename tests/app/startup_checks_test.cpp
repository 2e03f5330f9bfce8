// Start-up on files it must not use: another program's database, one of
// ours that lacks a column we read, a damaged one, a sound one that
// another program holds or that lies on a read-only file system. Each ends
// start-up with a message, and the file's bytes stay exactly as they were;
// only a damaged one is called so, and offered a restore.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <optional>

#include "app/setup.h"
#include "core/errors.h"
#include "core/schema.h"
#include "support/process.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

struct BadFile {
  const char* name;
  const char* message;  // a part of the refusal
  void (*make)(const fs::path& file);
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

void foreign(const fs::path& file) {
  Db db = Db::open(file);
  db.exec("CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT); CREATE TABLE orders (id INTEGER, total REAL);"
          "INSERT INTO customers VALUES (1, 'Acme')");
}

void missing_column(const fs::path& file) {
  Db db = Db::open(file);
  db.exec("CREATE TABLE owners (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER NOT NULL);"
          "INSERT INTO owners VALUES ('O1', 'Ann', 1)");
}

// One of our files with 8 KiB of noise written over its inner pages.
void damaged(const fs::path& file) {
  {
    setenv("KESTROVA_ADMIN_PASSWORD", kAdminPassword, 1);
    AppRuntime rt = setup_app(file.parent_path());
    auto l = rt.state.db->lock();
    Db& db = l.db();
    Txn txn(db);
    for (int i = 0; i < 400; ++i)
      db.run("INSERT INTO owners (id, name, phone, created_at) VALUES (?1, ?2, '555', 1)",
             {"O" + std::to_string(i), std::string(200, 'a' + i % 26)});
    txn.commit();
    l.db().exec("PRAGMA wal_checkpoint(TRUNCATE)");  // all in the main file (when in WAL)
  }
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(12 * 4096);
  std::string noise(8192, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : noise) c = static_cast<char>((x ^= x << 13, x ^= x >> 17, x ^= x << 5) & 0xff);
  f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
}

// A clinic cut off by a power cut or a kill: its last writes only in the
// -wal beside it, and the main file's page of the pets table (which those
// writes did not touch) damaged.
void damaged_with_writes_in_its_wal(const fs::path& file) {
  fs::path scratch = file.parent_path() / "scratch";
  fs::create_directories(scratch);
  setenv("KESTROVA_ADMIN_PASSWORD", kAdminPassword, 1);
  int64_t root = 0;
  {
    AppRuntime rt = setup_app(scratch);
    auto l = rt.state.db->lock();
    Db& db = l.db();
    db.run("INSERT INTO owners (id, name, phone, created_at) VALUES ('O1', 'Ann', '555', 1)");
    db.run("INSERT INTO pets (id, owner_id, name, species) VALUES ('P1', 'O1', 'Rex', 'Dog')");
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    for (int i = 2; i < 40; ++i)
      db.run("INSERT INTO owners (id, name, phone, created_at) VALUES (?1, 'Bo', '555', 1)", {"O" + std::to_string(i)});
    Stmt st(db, "SELECT rootpage FROM sqlite_master WHERE name = 'pets'");
    st.first_row();
    root = st.int64(0);
    // What a power cut leaves: the file and its -wal as they are now.
    fs::copy_file(scratch / "kestrova.db", file);
    fs::copy_file(scratch / "kestrova.db-wal", file.string() + "-wal");
  }
  fs::remove_all(scratch);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((root - 1) * 4096);
  f.write(std::string(4096, '\x5a').data(), 4096);
}

// The file and its -wal as they lie, each told by its size and a hash of
// its bytes ("none" for a -wal that is not there).
std::string file_and_wal(const fs::path& file) {
  auto told = [](const fs::path& p) {
    if (!fs::exists(p)) return std::string("none");
    std::string b = bytes_of(p);
    return std::to_string(b.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(b));
  };
  return told(file) + "; -wal " + told(file.string() + "-wal");
}

class StartupRefuses : public ::testing::TestWithParam<BadFile> {};

TEST_P(StartupRefuses, EndsWithAMessageAndLeavesTheFileAlone) {
  TempDir tmp;
  fs::path data = tmp.path / "data";
  fs::create_directories(data);
  fs::path file = data / "kestrova.db";
  GetParam().make(file);
  auto before = file_and_wal(file);
  setenv("KESTROVA_ADMIN_PASSWORD", kAdminPassword, 1);
  try {
    setup_app(data);
    ADD_FAILURE() << "started";
  } catch (const CmdError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find(GetParam().message), std::string::npos) << msg;
    EXPECT_NE(msg.find(file.string()), std::string::npos) << msg;
    EXPECT_NE(msg.find("left the file unchanged"), std::string::npos) << msg;
  }
  EXPECT_EQ(file_and_wal(file), before);  // no checkpoint into a damaged file
  EXPECT_FALSE(fs::exists(data / "initial-admin-password"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, StartupRefuses,
    ::testing::Values(BadFile{"another_programs_database", "is not a Kestrova database", foreign},
                      BadFile{"a_table_without_a_column_we_read", "its table 'owners' has no column 'phone'",
                              missing_column},
                      BadFile{"a_damaged_file", "is damaged", damaged},
                      BadFile{"a_damaged_file_with_its_last_writes_in_its_wal", "is damaged",
                              damaged_with_writes_in_its_wal}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupRefuses, SchemaWorkThatFailsHalfWayIsRolledBack) {
  TempDir tmp;
  fs::path data = tmp.path / "data";
  fs::create_directories(data);
  fs::path file = data / "kestrova.db";
  {
    // One of our older files, with a table in the way of an index made later.
    Db db = Db::open(file);
    db.exec("CREATE TABLE owners (id TEXT PRIMARY KEY, name TEXT NOT NULL, phone TEXT, created_at INTEGER NOT NULL);"
            "CREATE TABLE idx_pets_name (x);");
  }
  std::string before = bytes_of(file);
  setenv("KESTROVA_ADMIN_PASSWORD", kAdminPassword, 1);
  try {
    setup_app(data);
    ADD_FAILURE() << "started";
  } catch (const CmdError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to create table: there is already a table named idx_pets_name");
  }
  EXPECT_EQ(bytes_of(file), before);  // no pets table, no seed rows
}

TEST(StartupRefuses, DamagedFileNamesTheBackupsFolderAndEndsTheProgram) {
  TempDir tmp;
  fs::path data = tmp.path / "org.kestrova.app";
  fs::create_directories(data);
  damaged(data / "kestrova.db");
  Process p({KESTROVA_BIN, "--headless"}, {{"XDG_DATA_HOME", tmp.path.string()}});
  EXPECT_EQ(p.wait(), 101);
  std::string err = p.read_stderr();
  EXPECT_NE(err.find((data / "kestrova.db").string() + " is damaged"), std::string::npos) << err;
  EXPECT_NE(err.find("backups folder " + (data / "backups").string()), std::string::npos) << err;
}

// The program's own file after a start and a clean stop: in WAL mode,
// with no -wal or -shm beside it.
fs::path sound_clinic_folder(const fs::path& home) {
  fs::path data = home / "org.kestrova.app";
  fs::create_directories(data);
  setenv("KESTROVA_ADMIN_PASSWORD", kAdminPassword, 1);
  AppRuntime rt = setup_app(data);
  return data;
}

// Another program holding the file, as a database browser left open does
// (tests/app/hold_database.py: "write" keeps a write transaction open,
// "exclusive" keeps even readers out), or the file system mounted
// read-only, as the kernel does to a failing disk: a read-only bind mount of
// the data folder, in a mount namespace of the program's own that goes
// with it. (Run as root, a file's mode keeps no write out.)
struct SoundFile {
  const char* name;
  const char* holder;  // hold_database.py's way of holding it, or none
  bool read_only_mount;
  const char* message;  // after "The database file <path>"
};

void PrintTo(const SoundFile& c, std::ostream* os) { *os << c.name; }

// How unshare gives a process a mount namespace of its own here: with the
// privilege of root, else in a user namespace of its own.
std::string mount_namespace_flag() {
  Process probe({"unshare", "-m", "true"}, {});
  return probe.wait() == 0 ? "-m" : "-rm";
}

class StartupOnASoundFile : public ::testing::TestWithParam<SoundFile> {};

TEST_P(StartupOnASoundFile, SaysWhatKeepsItOutAndLeavesTheFileAlone) {
  const SoundFile& c = GetParam();
  TempDir tmp;
  fs::path data = sound_clinic_folder(tmp.path);
  fs::path file = data / "kestrova.db";
  std::optional<Process> holder;
  if (c.holder) {
    holder.emplace(std::vector<std::string>{"python3", std::string(KESTROVA_SOURCE_DIR) + "/tests/app/hold_database.py",
                                            file.string(), c.holder},
                   std::map<std::string, std::string>{});
    ASSERT_EQ(holder->wait_for_line("held"), "held") << holder->read_stderr();
  }
  auto before = folder_bytes(data);  // the file, and its -wal and -shm when the holder made them

  std::vector<std::string> argv = {KESTROVA_BIN, "--headless"};
  if (c.read_only_mount)
    argv = {"unshare", mount_namespace_flag(), "--", "sh", "-c",
            "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && exec \"$2\" --headless", "sh",
            data.string(), KESTROVA_BIN};
  Process p(argv, {{"XDG_DATA_HOME", tmp.path.string()}, {"TMPDIR", tmp.path.string()}});
  EXPECT_EQ(p.wait(std::chrono::seconds(60)), 101);
  std::string err = p.read_stderr();
  EXPECT_NE(err.find("The database file " + file.string() + c.message), std::string::npos) << err;
  EXPECT_NE(err.find("Kestrova did not start and left the file unchanged."), std::string::npos) << err;
  EXPECT_EQ(err.find("damaged"), std::string::npos) << err;
  EXPECT_EQ(err.find("Restore"), std::string::npos) << err;
  EXPECT_EQ(folder_bytes(data), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, StartupOnASoundFile,
    ::testing::Values(
        SoundFile{"held_in_a_write_transaction", "write", false,
                  " is in use by another program: close it and start Kestrova again."},
        SoundFile{"held_exclusively", "exclusive", false,
                  " is in use by another program: close it and start Kestrova again."},
        SoundFile{"on_a_read_only_file_system", nullptr, true, " is on a read-only file system"}),
    [](const auto& info) { return std::string(info.param.name); });

// A clinic file of an earlier release, larger than what start-up checks
// before its ready line: our tables and seed rows without the pickers'
// search index, in WAL mode, 6,000 pets and some 40 MB of medical history.
void older_large_clinic(const fs::path& file) {
  older_clinic(file,
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) INSERT INTO owners "
               "SELECT 'O' || i, 'Owner ' || i, '555-' || i, 1 FROM n;"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) INSERT INTO pets SELECT "
               "'P' || i, 'O' || (1 + i % 4000), CASE i % 1000 WHEN 7 THEN 'Quill' ELSE 'Rex' END, 'Dog', NULL FROM n;"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) INSERT INTO "
               "medical_records (id, pet_id, notes, date_added) SELECT 'M' || i, 'P' || (1 + i % 6000), "
               "hex(randomblob(2000)), 1 FROM n;");
}

// Noise over one page of a table the index never reads.
void damage_medical_records(const fs::path& file) {
  int64_t page = 0, size = 0;
  {
    Db db = Db::open(file);
    Stmt st(db, "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master WHERE name = "
                "'medical_records'");
    st.first_row();
    page = st.int64(0);
    size = st.int64(1);
  }
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((page - 1) * size);
  std::string noise(static_cast<size_t>(size), '\x5a');
  f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
}

// The first start of this release on an older large file (one start-up
// checks beside its start): nothing, the search index least of all, is
// written to it before its pages are known sound. A damaged one
// ends the program untouched; on a disk without room for the index the
// clinic starts and works, the pickers reading the tables, and the console
// says the index waits.
struct OlderFile {
  const char* name;
  bool damaged;
  const char* disk_free;  // KESTROVA_TEST_DISK_FREE, or none
  const char* said;       // on stderr (damaged) or stdout
};

void PrintTo(const OlderFile& c, std::ostream* os) { *os << c.name; }

class FirstStartOnAnOlderFile : public ::testing::TestWithParam<OlderFile> {};

TEST_P(FirstStartOnAnOlderFile, WritesNothingBeforeItsPagesAreSound) {
  const OlderFile& c = GetParam();
  TempDir tmp;
  fs::path data = tmp.path / "org.kestrova.app";
  fs::create_directories(data);
  fs::path file = data / "kestrova.db";
  older_large_clinic(file);
  ASSERT_GT(fs::file_size(file), uintmax_t{32} << 20);
  if (c.damaged) damage_medical_records(file);
  std::string before = bytes_of(file);
  std::map<std::string, std::string> env{{"XDG_DATA_HOME", tmp.path.string()}, {"KESTROVA_HEADLESS_KEY", "k"}};
  if (c.disk_free) env["KESTROVA_TEST_DISK_FREE"] = c.disk_free;
  Process p({KESTROVA_BIN, "--headless"}, env);
  if (c.damaged) {
    // The check runs beside the start: it may end the program before or
    // after the ready line.
    EXPECT_EQ(p.wait(std::chrono::seconds(120)), 101);
    std::string err = p.read_stderr();
    EXPECT_NE(err.find(file.string() + c.said), std::string::npos) << err;
    EXPECT_NE(err.find("left the file unchanged"), std::string::npos) << err;
    // Nor committed to its log, which the next open would carry into it.
    EXPECT_EQ(bytes_of(file), before);
    fs::path wal = file.string() + "-wal";
    EXPECT_EQ(fs::exists(wal) ? fs::file_size(wal) : 0u, 0u);
    return;
  }
  const Headless shell = wait_for_headless(p, "k", std::chrono::seconds(60));
  ASSERT_NE(shell.url, "") << p.read_stderr();
  EXPECT_NE(p.wait_for_line(c.said, std::chrono::seconds(120)), "") << p.read_stderr();
  const std::string& base = shell.url;
  std::vector<std::string> key = {"Authorization: Bearer k"};
  auto login = http_request("POST", base + "/ipc/login_user",
                            std::string(R"({"username":"admin","password":")") + kAdminPassword + "\"}", key);
  auto token = json::parse(login.body)["ok"]["session_token"].get<std::string>();
  auto found = http_request("POST", base + "/ipc/find_pets", R"({"search":"quill owner","sessionToken":")" + token + "\"}",
                            key);
  EXPECT_EQ(json::parse(found.body)["ok"].size(), 6u) << found.body;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FirstStartOnAnOlderFile,
    ::testing::Values(OlderFile{"damaged_where_the_index_never_reads", true, nullptr, " is damaged"},
                      OlderFile{"on_a_disk_without_room_for_the_index", false, "33554432",
                                "The pickers' search index waits for room on the disk of "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupRefuses, AnEmptyFileStillBecomesANewDatabase) {
  TempDir tmp;
  fs::path data = tmp.path / "data";
  fs::create_directories(data);
  std::ofstream(data / "kestrova.db");  // zero bytes
  setenv("KESTROVA_ADMIN_PASSWORD", kAdminPassword, 1);
  AppRuntime rt = setup_app(data);
  auto l = rt.state.db->lock();
  Stmt st(l.db(), "SELECT COUNT(*) FROM users");
  st.first_row();
  EXPECT_EQ(st.int64(0), 1);
}

}  // namespace
