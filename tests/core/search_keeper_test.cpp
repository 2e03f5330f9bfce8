// The pickers' search index on files a person may have touched with the
// sqlite3 shell, on a real file and the program's own keeper thread:
// whatever the file holds, the keeper makes the index whole once and then
// rests; what it removes is overwritten in the file, as a deleted row is;
// and on a disk that fills while it is built, it waits, leaving the desk
// the room it needs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.h"
#include "backup/snapshot.h"
#include "core/db.h"
#include "core/log_room.h"
#include "core/search_index.h"
#include "core/search_lists.h"
#include "core/search_words.h"
#include "support/process.h"
#include "support/small_disk.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

constexpr const char* kRows =
    "INSERT INTO owners (id, name, phone, created_at) VALUES ('O1', 'Maria Lopez', '555-0142', 1),"
    " ('O2', 'John Smith', '(555) 0199', 2);"
    "INSERT INTO pets (id, owner_id, name, species, breed) VALUES ('P1', 'O1', 'Rex', 'Dog', 'Boxer'),"
    " ('P2', 'O2', 'Tom', 'Cat', NULL), ('P3', 'O1', 'Kiwi', 'Bird', NULL);";

// A desk on a data folder of its own, started and stopped as a person
// would, with its keeper running.
struct Desk {
  TempDir tmp;
  std::unique_ptr<AppRuntime> rt;

  Desk() { setenv("KESTROVA_ADMIN_PASSWORD", kAdminPassword, 1); }
  fs::path file() const { return tmp.path / "data" / "kestrova.db"; }
  SharedDb& db() { return *rt->state.db; }
  void start() { rt = std::make_unique<AppRuntime>(setup_app(tmp.path / "data")); }
  void stop() { rt.reset(); }
  void sql(const std::string& text) {
    auto l = db().lock();
    l.db().exec(text);
  }
  int64_t one(const std::string& query) {
    auto l = db().lock();
    Stmt st(l.db(), query);
    return st.step() ? st.int64(0) : -1;
  }
  // As the sqlite3 shell would, with the desk stopped.
  void shell(const std::string& text) const {
    Db raw = Db::open(file());
    raw.exec(text);
  }
  // The rowids the index answers for a typed word, in order.
  std::string found(const SearchSource& side, const char* typed) {
    auto l = db().lock();
    RowSample sample(l.db(), side);
    auto rows = rows_holding(l.db(), side, held(l.db(), side, typed, sample, 1));
    std::string out;
    for (int64_t row : rows_of(*rows)) out += (out.empty() ? "" : " ") + std::to_string(row);
    return out;
  }
  uintmax_t bytes_on_disk() const {
    std::error_code ec;
    uintmax_t all = 0;
    for (const char* suffix : {"", "-wal"}) {
      uintmax_t n = fs::file_size(file().string() + suffix, ec);
      if (!ec) all += n;
    }
    return all;
  }
};

bool index_current(Desk& d) {
  auto reader = d.db().read();
  return search_index_current(reader.db());
}

// Whether the keeper comes to rest within a minute: the index whole, and a
// second without a write or a byte more. A keeper that goes round in a loop
// never has such a second, on any machine.
bool comes_to_rest(Desk& d) {
  for (int i = 0; i < 60; ++i) {
    uint64_t generation = d.db().write_generation();
    uintmax_t bytes = d.bytes_on_disk();
    bool whole = index_current(d);
    usleep(1000000);
    if (whole && index_current(d) && d.db().write_generation() == generation && d.bytes_on_disk() == bytes)
      return true;
  }
  return false;
}

bool has_object(Db& db, const std::string& name) {
  Stmt st(db, "SELECT count(*) FROM sqlite_master WHERE name = ?1");
  st.bind(1, name);
  return st.step() && st.int64(0) == 1;
}

struct FileCase {
  const char* name;
  const char* shell;  // with the desk stopped
  std::vector<std::string> theirs;  // objects of the clinic's that stay, and are copied
  std::vector<std::string> gone;    // an earlier release's objects, dropped
};

void start_on(const FileCase& c) {
  Desk d;
  d.start();
  d.sql(kRows);
  ASSERT_TRUE(wait_for_search_index(d.db()));
  d.stop();
  d.shell(c.shell);
  d.start();
  ASSERT_TRUE(comes_to_rest(d));
  // Whole, and answering for every row.
  EXPECT_EQ(d.found(kPetSearch, "rex"), d.one("SELECT count(*) FROM pets") == 4 ? "1 4" : "1");
  EXPECT_EQ(d.found(kPetSearch, "cat"), "2");
  EXPECT_EQ(d.found(kOwnerSearch, "lopez"), "1");
  EXPECT_EQ(d.found(kOwnerSearch, "0199"), "2");
  // What it takes out when a row changes is what the row held: nothing of
  // it is found by its old words.
  d.sql("UPDATE owners SET name = 'Rosa Quintero' WHERE id = 'O1'; UPDATE pets SET name = 'Bolt' WHERE id = 'P1'");
  ASSERT_TRUE(wait_for_search_index(d.db()));
  EXPECT_EQ(d.found(kOwnerSearch, "lopez"), "");
  EXPECT_EQ(d.found(kOwnerSearch, "quintero"), "1");
  EXPECT_EQ(d.found(kPetSearch, "rex"), d.one("SELECT count(*) FROM pets") == 4 ? "4" : "");
  EXPECT_EQ(d.found(kPetSearch, "bolt"), "1");
  // The clinic's objects stay, and are copied as any of the clinic's are;
  // the index's are not.
  fs::path copy = d.tmp.path / "copy.db";
  write_snapshot(d.db(), copy);
  Db copied = Db::open_read_only(copy);
  auto live = d.db().lock();
  for (const auto& name : c.theirs) {
    EXPECT_TRUE(has_object(live.db(), name)) << name;
    EXPECT_TRUE(has_object(copied, name)) << name;
  }
  for (const auto& name : c.gone) EXPECT_FALSE(has_object(live.db(), name)) << name;
  Stmt index(copied, "SELECT name FROM sqlite_master");
  while (index.step()) EXPECT_FALSE(is_search_index_object(index.text(0))) << index.text(0);
}

}  // namespace

TEST(SearchKeeper, MakesTheIndexWholeOnceAndRestsWhateverTheFileHolds) {
  const FileCase cases[] = {
      {"an index of the clinic's named like the index's", "CREATE INDEX pet_search_by_name ON pets(name)",
       {"pet_search_by_name"}, {}},
      {"a view of the clinic's named like the index's",
       "CREATE VIEW owner_search_view AS SELECT name, phone FROM owners", {"owner_search_view"}, {}},
      {"a table and a trigger of the clinic's named like the index's",
       "CREATE TABLE pet_search_log (name TEXT); CREATE TRIGGER pets_search_log AFTER INSERT ON pets BEGIN INSERT "
       "INTO pet_search_log VALUES (new.name); END",
       {"pet_search_log", "pets_search_log"}, {}},
      {"the pets' state row deleted", "DELETE FROM search_index_state WHERE name = 'pets'", {}, {}},
      {"every state row deleted", "DELETE FROM search_index_state", {}, {}},
      {"the state table dropped", "DROP TABLE search_index_state", {}, {}},
      {"a state made by other rules", "UPDATE search_index_state SET words = 'other rules'", {}, {}},
      {"a fill said to have stopped short of its rows", "UPDATE search_index_state SET filled_to = 1", {}, {}},
      {"a fill said to be further than it is",
       "DELETE FROM pet_search_rows WHERE id = 3; UPDATE search_index_state SET filled_to = 1000 WHERE name = 'pets'",
       {}, {}},
      {"a fill that is no number", "UPDATE search_index_state SET filled_to = 'all' WHERE name = 'owners'", {}, {}},
      {"a fill below nothing", "UPDATE search_index_state SET filled_to = -5 WHERE name = 'pets'", {}, {}},
      {"a state of an earlier shape",
       "DROP TABLE search_index_state; CREATE TABLE search_index_state (name TEXT PRIMARY KEY, filled_to INTEGER NOT "
       "NULL, words TEXT NOT NULL, removed INTEGER NOT NULL) WITHOUT ROWID; INSERT INTO search_index_state VALUES "
       "('pets', 9223372036854775807, '2 unicode 15.0', 1), ('owners', 9223372036854775807, '2 unicode 15.0', 0)",
       {}, {}},
      {"a state row for no table", "INSERT INTO search_index_state VALUES ('cats', 'whole', 0, 'x')", {}, {}},
      {"a row of the index deleted", "DELETE FROM owner_search_rows WHERE id = 1", {}, {}},
      {"a word of the index deleted", "DELETE FROM pet_search_words WHERE word = 'rex' AND id = 1", {}, {}},
      {"a word of the index changed", "UPDATE owner_search_words SET word = 'lopes' WHERE word = 'lopez'", {}, {}},
      {"a word of the index stored as bytes",
       "UPDATE pet_search_words SET word = CAST(word AS BLOB) WHERE word = 'rex' AND id = 1", {}, {}},
      {"a copy of the texts changed", "UPDATE owner_search_rows SET name = 'Someone Else' WHERE id = 1", {}, {}},
      {"a new row's mark deleted",
       "INSERT INTO pets (id, owner_id, name, species) VALUES ('P4', 'O2', 'Rexa', 'Dog'); DELETE FROM "
       "pet_search_stale",
       {}, {}},
      {"a table of the index dropped", "DROP TABLE pet_search_words", {}, {}},
      {"an index of the clinic's under a name an earlier release's index kept",
       "CREATE INDEX pet_search_idx ON pets(species)", {}, {}},
      // The keeper meets them when it next indexes the row. (Damage to the
      // index's pages is damage to the file's, which start-up's check
      // finds and names.)
      {"bytes and a number where the index took in texts",
       "UPDATE pet_search_rows SET name = x'ff00fe', species = 42 WHERE id = 1; UPDATE pets SET breed = 'Beagle' "
       "WHERE id = 'P1'; INSERT INTO pets (id, owner_id, name, species) VALUES ('P4', 'O2', 'Rexa', 'Dog')",
       {}, {}},
      {"an earlier release's FTS5 index",
       "DROP TABLE pet_search_words; DROP TABLE owner_search_words; DROP TABLE search_index_state; CREATE TABLE "
       "search_index_state (name TEXT PRIMARY KEY, filled_to INTEGER NOT NULL, words TEXT NOT NULL, removed INTEGER "
       "NOT NULL) WITHOUT ROWID; INSERT INTO search_index_state VALUES ('pets', 9223372036854775807, '2 unicode "
       "15.0', 1), ('owners', 9223372036854775807, '2 unicode 15.0', 0); CREATE VIRTUAL TABLE pet_search USING "
       "fts5(name, species, breed, content='pet_search_rows', content_rowid='id', detail=none, columnsize=0, "
       "tokenize='kestrova_words', prefix='1 2 3'); CREATE VIRTUAL TABLE owner_search USING fts5(name, phone, "
       "content='owner_search_rows', content_rowid='id', detail=none, columnsize=0, tokenize='kestrova_words', "
       "prefix='1 2 3'); INSERT INTO pet_search (pet_search) VALUES ('rebuild'); INSERT INTO owner_search "
       "(owner_search) VALUES ('rebuild')",
       {}, {"pet_search", "pet_search_data", "pet_search_idx", "pet_search_config", "owner_search",
            "owner_search_data"}},
      {"an earlier release's FTS5 index, a table FTS5 kept for it dropped",
       "CREATE VIRTUAL TABLE owner_search USING fts5(name, phone, content='owner_search_rows', content_rowid='id', "
       "detail=none, columnsize=0, tokenize='kestrova_words', prefix='1 2 3'); DROP TABLE owner_search_config",
       {}, {"owner_search", "owner_search_data", "owner_search_idx"}},
      {"an earlier release's trigram index",
       "CREATE TABLE pet_search_text (rowid INTEGER PRIMARY KEY, name); CREATE TRIGGER pets_search_insert AFTER "
       "INSERT ON pets BEGIN INSERT INTO pet_search_text (rowid, name) VALUES (new.rowid, new.name); END; CREATE "
       "TRIGGER owners_search_delete_pets AFTER DELETE ON owners BEGIN SELECT 1; END",
       {}, {"pet_search_text", "pets_search_insert", "owners_search_delete_pets"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_on(c);
  }
}

namespace {

// What the file holds of a deleted owner and pet: their texts as written,
// the words the index keeps for them (folded, and a phone's digits run
// together, forwards and backwards).
const char* const kGoneTexts[] = {"zyqxwvplumb", "4242-9911", "77742429911", "11992424777", "vexquorrin",
                                  "plumtaffeta"};

constexpr const char* kGoneRows =
    "INSERT INTO owners (id, name, phone, created_at) VALUES ('OQ', 'Quentin Zyqxwvplumb', '(777) 4242-9911', 3);"
    "INSERT INTO pets (id, owner_id, name, species, breed) VALUES ('PV', 'OQ', 'Vexquorrin', 'Dog', "
    "'Plumtaffeta');";

// The texts above found in the database file and its -wal, case aside.
std::vector<std::string> texts_in(const fs::path& file) {
  std::string bytes = bytes_of(file) + bytes_of(fs::path(file.string() + "-wal"));
  std::transform(bytes.begin(), bytes.end(), bytes.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::string> out;
  for (const char* t : kGoneTexts)
    if (bytes.find(t) != std::string::npos) out.push_back(t);
  return out;
}

// A pull's reload of every owner and pet (spoke/pull.cpp): out, then in
// again in the hub's order, but `left_out`.
void reload_without(Db& db, const std::string& left_out) {
  Txn txn(db);
  db.exec("CREATE TEMP TABLE o AS SELECT * FROM owners; CREATE TEMP TABLE p AS SELECT * FROM pets");
  SearchReload search(db);
  db.exec("DELETE FROM pets; DELETE FROM owners; " + left_out +
          "INSERT INTO owners SELECT * FROM o; INSERT INTO pets SELECT * FROM p; DROP TABLE o; DROP TABLE p");
  search.finish();
  txn.commit();
}

struct Removal {
  const char* name;
  std::function<void(Desk&)> remove;
};

void remove_and_look(const Removal& c) {
  Desk d;
  d.start();
  d.sql(kRows);
  ASSERT_TRUE(wait_for_search_index(d.db()));
  d.sql(kGoneRows);
  ASSERT_TRUE(wait_for_search_index(d.db()));
  d.sql("PRAGMA wal_checkpoint(TRUNCATE)");
  // Each text is in the file while the rows are (so the search below
  // would find them).
  EXPECT_EQ(texts_in(d.file()).size(), std::size(kGoneTexts)) << testing::PrintToString(texts_in(d.file()));
  c.remove(d);
  ASSERT_TRUE(wait_for_search_index(d.db()));
  EXPECT_EQ(d.found(kOwnerSearch, "zyqxwvplumb"), "");
  EXPECT_EQ(d.found(kPetSearch, "vexquorrin"), "");
  d.stop();
  EXPECT_EQ(texts_in(d.file()), std::vector<std::string>{});
}

}  // namespace

TEST(SearchKeeper, WhatTheIndexRemovesIsOverwrittenInTheFile) {
  const Removal cases[] = {
      {"the owner deleted with its pet, as the desk deletes an owner",
       [](Desk& d) { d.sql("DELETE FROM pets WHERE owner_id = 'OQ'; DELETE FROM owners WHERE id = 'OQ'"); }},
      {"the pet deleted, then the owner",
       [](Desk& d) {
         d.sql("DELETE FROM pets WHERE id = 'PV'");
         ASSERT_TRUE(wait_for_search_index(d.db()));
         d.sql("DELETE FROM owners WHERE id = 'OQ'");
       }},
      {"the owner and the pet renamed",
       [](Desk& d) {
         d.sql("UPDATE owners SET name = 'Quentin Other', phone = '555-0100' WHERE id = 'OQ';"
               "UPDATE pets SET name = 'Rover', breed = 'Beagle' WHERE id = 'PV'");
       }},
      {"a pull that leaves them out",
       [](Desk& d) {
         auto l = d.db().lock();
         reload_without(l.db(), "DELETE FROM p WHERE id = 'PV'; DELETE FROM o WHERE id = 'OQ';");
       }},
      {"a pull that changes most rows",
       [](Desk& d) {
         auto l = d.db().lock();
         reload_without(l.db(), "DELETE FROM p WHERE id = 'PV'; DELETE FROM o WHERE id = 'OQ'; UPDATE o SET name = "
                                "name || ' Jr'; UPDATE p SET name = name || 'y';");
       }},
      {"the index started over while they were deleted",
       [](Desk& d) {
         d.sql("BEGIN; DELETE FROM pets WHERE owner_id = 'OQ'; DELETE FROM owners WHERE id = 'OQ';"
               "UPDATE search_index_state SET words = 'other rules'; COMMIT");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_and_look(c);
  }
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = uint64_t{1} << 20;
// What something else leaves free when it takes the disk: far under the
// room the index keeps free, and room enough for the desk's sign-ins and
// saves.
constexpr uint64_t kLeftFree = 5 * kMiB;
constexpr const char* kWaits = "The pickers' search index waits for room on the disk of ";

// `pets` pets of sixteen long words, each its own: past some 15,000 of them
// their words outgrow what the index's sort keeps in memory, and it spills
// to a file.
std::string pets_of_long_words(int pets) {
  std::string words = "hex(randomblob(32))";
  for (int i = 1; i < 16; ++i) words += " || ' ' || hex(randomblob(32))";
  return "INSERT INTO owners (id, name, phone, created_at) VALUES ('O1', 'Maria Lopez', '555-0142', 1);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(pets) + ") INSERT INTO pets (id, owner_id, name, species, breed) SELECT 'P' || i, 'O1', " +
         words + ", 'Dog', NULL FROM n";
}

// Whether process `pid` holds a file made without a name in `folder`
// itself, as the index's sort spills to (the engine's own temporary files
// there had a name, removed at once; a local copy is made in a folder of
// its own).
bool holds_spill(pid_t pid, const fs::path& folder) {
  const std::string deleted = " (deleted)";
  fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fds, ec)) {
    std::string to = fs::read_symlink(fd.path(), ec).string();
    if (ec || !to.ends_with(deleted)) continue;
    fs::path file = to.substr(0, to.size() - deleted.size());
    if (file.parent_path() == folder && file.filename().string().starts_with("#")) return true;
  }
  return false;
}

// Where the pets' index is, read from the live file beside the program
// as the sqlite3 shell would: its stage ("" before the index has its
// tables) and whether any of its words are in.
struct PetsIndex {
  std::string stage;
  bool words = false;
};

PetsIndex pets_index(const fs::path& file) {
  try {
    Db db = Db::open_read_only(file);
    Stmt st(db, "SELECT coalesce((SELECT stage FROM search_index_state WHERE name = 'pets'), ''), EXISTS (SELECT 1 "
                "FROM pet_search_words)");
    if (st.step()) return {st.text(0), st.int64(1) == 1};
  } catch (const DbError&) {
  }
  return {};
}

// A stage of the index's build on an older clinic's first start, and the
// clinic whose build lasts long enough at that stage, on a busy machine,
// for the test to come in during it.
struct Stage {
  const char* name;
  int pets;       // of long words (pets_of_long_words)
  bool words_in;  // the words going in, some already in; else still sorting, none in yet
};

void PrintTo(const Stage& c, std::ostream* os) { *os << c.name; }

class SearchKeeperWhenTheDiskFills : public ::testing::TestWithParam<Stage> {};

}  // namespace

// Each write of the index goes ahead only while 64 MiB stay free after it;
// a step that meets no room stops, lets its sort's spill go, and says once
// the free space it saw. What it has already put in the log never needs
// room it has not taken: something else leaving the disk 5 MiB at any
// stage of the index costs the desk no sign-in and no save.
TEST_P(SearchKeeperWhenTheDiskFills, TakesNoRoomTheDeskNeeds) {
  const Stage& c = GetParam();
  TempDir tmp;
  fs::path older = tmp.path / "older.db";
  older_clinic(older, pets_of_long_words(c.pets));
  fs::path data = tmp.path / "org.kestrova.app";
  fs::create_directories(data);
  // Room for the file, the whole index beside it, the room the index
  // leaves free, and a log that a loaded machine's long reads let grow
  // (the disk is filled by the test, whatever its size).
  SmallDisk disk(data, 2 * fs::file_size(older) + 1024 * kMiB);
  ASSERT_EQ(disk.failed, "");
  const fs::path file = data / "kestrova.db";
  fs::copy_file(older, file);
  Process p({KESTROVA_BIN, "--headless"},
            {{"XDG_DATA_HOME", tmp.path.string()},
             {"TMPDIR", tmp.path.string()},
             {"KESTROVA_HEADLESS_KEY", "k"},
             {"KESTROVA_LOCAL_BACKUP_S", "315360000"}});
  const Headless shell = wait_for_headless(p, "k", std::chrono::seconds(120));
  ASSERT_NE(shell.url, "") << p.read_stderr();
  // The stage: the pets' rows copied, their words being made, the sort's
  // spill held, and none of the words in yet, or some.
  {
    bool at = false, past = false;
    PetsIndex seen;
    for (auto end = Clock::now() + std::chrono::seconds(240); !at && !past && Clock::now() < end;) {
      if (holds_spill(p.pid(), data)) {
        seen = pets_index(file);
        at = seen.stage == "words" && seen.words == c.words_in && holds_spill(p.pid(), data);
        past = seen.stage == "whole" || (seen.words && !c.words_in);
      }
      if (!at) usleep(500);
    }
    ASSERT_TRUE(at) << "the index " << (past ? "went past" : "never came to") << " the stage (the pets' index at '"
                    << seen.stage << "', words in: " << seen.words << ", " << (free_bytes(data) >> 20)
                    << " MiB free)\n"
                    << testing::PrintToString(p.lines());
  }
  // What the program said before the disk fills.
  p.skip_printed();
  const size_t printed = p.lines().size();

  // Something else takes all of the disk but 5 MiB, at once.
  FreeWatch watch(data);
  const uint64_t before = disk.leave(kLeftFree);
  ASSERT_FALSE(HasFailure());

  // From the fill on, the desk signs in and saves, round after round,
  // until the index has said it waits and let go of its spill, and ten
  // rounds more.
  std::string said, said_before, failures;
  std::optional<uint64_t> least_then;  // the least free space seen by the time it said so
  bool let_go = false, stage_kept = false;
  int rounds_after = 0, calls = 0, failed = 0;
  auto note = [&](const char* what, const json& answer) {
    if (failed++ < 3) failures += std::string(what) + ": " + answer.dump() + "\n";
  };
  for (auto end = Clock::now() + std::chrono::seconds(300); rounds_after < 10 && Clock::now() < end;) {
    p.skip_printed();
    for (size_t i = 0; i < p.lines().size() && said.empty(); ++i)
      if (p.lines()[i].starts_with(kWaits)) (i < printed ? said_before : said) = p.lines()[i];
    if (!said.empty() && !least_then) {
      least_then = watch.least();
      // Stopped at its stage: its words not all in, and none yet, or some.
      PetsIndex then = pets_index(file);
      stage_kept = then.stage == "words" && then.words == c.words_in;
    }
    let_go = let_go || (!said.empty() && !holds_spill(p.pid(), data));
    if (let_go) ++rounds_after;

    auto login = shell.call("login_user", {{"username", "admin"}, {"password", kAdminPassword}});
    ++calls;
    if (!login.contains("ok")) {
      note("sign-in", login);
      continue;
    }
    auto saved = shell.call("create_owner", {{"name", "Owner " + std::to_string(calls)},
                                             {"phone", nullptr},
                                             {"createdAt", 1},
                                             {"sessionToken", login["ok"]["session_token"]}});
    ++calls;
    if (!saved.contains("ok")) note("save", saved);
  }
  const uint64_t least = watch.least();

  ASSERT_EQ(said_before, "") << "the disk was too small for the index before it was filled";
  ASSERT_NE(said, "") << "the index never said it waits (" << (least >> 20) << " MiB free at the least)\n"
                      << testing::PrintToString(p.lines());
  EXPECT_TRUE(stage_kept) << "the index was past its stage when it stopped";
  EXPECT_EQ(std::count_if(p.lines().begin() + printed, p.lines().end(),
                          [](const std::string& line) { return line.starts_with(kWaits); }),
            1)
      << testing::PrintToString(p.lines());
  // The free space it saw, by its look that met no room: no more than the
  // disk had before the fill, and under the room the index keeps free and
  // the most one look asks for (a pass's rows, a few hundred bytes each).
  // (No lower bound: the index may write, and give its spill back, between
  // two looks of the watch, so the least the watch saw is no floor.)
  unsigned long seen = 0;
  ASSERT_EQ(std::sscanf(said.c_str() + said.rfind(" ("), " (%lu MiB free)", &seen), 1) << said;
  EXPECT_LE(seen, before >> 20) << said;
  EXPECT_LT(uint64_t{seen} << 20, kDeskRoom + uint64_t(c.pets) * 256) << said << " (" << (*least_then >> 20)
                                                                       << " MiB at the least by then)";
  EXPECT_TRUE(let_go) << "the sort's file is still held";
  // Every sign-in and save went through, and the disk never came to nothing.
  EXPECT_EQ(failed, 0) << "of " << calls << " calls, the first:\n" << failures;
  EXPECT_GT(least, 0u) << "the least free: " << least << " bytes, of " << (kLeftFree >> 20)
                       << " MiB the fill left";
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(std::chrono::seconds(30)), 0) << p.read_stderr();
}

INSTANTIATE_TEST_SUITE_P(Stages, SearchKeeperWhenTheDiskFills,
                         ::testing::Values(Stage{"while_the_words_sort", 60000, false},
                                           Stage{"while_the_words_go_in", 60000, true}),
                         [](const auto& info) { return std::string(info.param.name); });
