// A clinic brought in on a small disk of the desk's own (a tmpfs), by
// either road, as a clinic would see it with `df`: refused with too little
// room, naming the free space the disk had and the room the act needs;
// freeing what the text says is then enough, and a few MiB less is not
// (so hardly more was asked); the desk keeps its 64 MiB throughout; a second act
// counts what the desk's files hold already; taken or refused, the log is
// emptied and the room given back.
#include <gtest/gtest.h>

#include <regex>

#include "backup/backup_file.h"
#include "backup/cloud_fixture.h"
#include "link/envelope.h"
#include "support/small_disk.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::FreeWatch;
using test::SmallDisk;
using test::TempDir;
using test::TestApp;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kDeskRoomBytes = 64 * kMiB;
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

enum class Road { Import, Restore };

class ClinicRoom : public ::testing::TestWithParam<Road> {};

// `count` medical records from the `from`th on, some 440 bytes each.
std::string records_sql(long from, long count) {
  return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(from + count - 1) +
         ") INSERT INTO medical_records SELECT printf('KM-%08X', i), printf('KP-%08X', i % 4000), "
         "printf('%.400c', 'a' + i % 26), 1700000000 + i, '[]' FROM n";
}

fs::path made_folder(const fs::path& folder) {
  fs::create_directories(folder);
  return folder;
}

// A desk whose data folder is a small disk of its own. The pickers' index
// fills the file on its own time after a clinic comes in; its own room is
// its own test's, so it is not kept.
struct SmallDesk {
  fs::path data;
  SmallDisk disk;
  TestApp app;
  explicit SmallDesk(const fs::path& home) : data(made_folder(home / "data")), disk(data, 512 * kMiB), app(data) {
    app.rt.search_index.reset();
  }
};

TEST_P(ClinicRoom, TheRefusalNamesTheRoomAndThatRoomIsEnough) {
  const bool import = GetParam() == Road::Import;
  test::use_file_keyring();
  test::StandInCloud cloud;
  ASSERT_NE(cloud.port(), 0) << "stand-in cloud did not start";
  cloud.point_here();
  TempDir home;
  setenv("XDG_CONFIG_HOME", home.path.c_str(), 1);

  // The clinic: 4,000 pets and 40,000 records, a file of some 20 MiB,
  // kept off the small disk as a clinic's file on a stick would be.
  fs::path clinic = home.path / "clinic.db";
  test::older_clinic(clinic, test::many_pets_sql(4000) + "; " + records_sql(0, 40000));
  fs::path sealed = home.path / "clinic.enc";
  {
    BackupKey key;
    std::memcpy(key.bytes.data(), hex_decode(kKey)->data(), 32);
    ASSERT_EQ(test::failure(seal_backup_file(clinic, sealed, key)), std::nullopt);
  }
  cloud.put_object("backups/North_TEST/kestrova_backup_2000000000.db.enc", sealed);

  SmallDesk desk(home.path);
  ASSERT_EQ(desk.disk.failed, "");
  const fs::path& data = desk.data;
  SmallDisk& disk = desk.disk;
  TestApp& app = desk.app;
  const std::string admin = app.admin_token();
  const fs::path live = data / "kestrova.db", log = data / "kestrova.db-wal";

  auto bring = [&] {
    if (import) {
      app.dialogs.push_answers({clinic.string()});
      return app.call("import_database", {{"sessionToken", app.admin_token()}});
    }
    return app.call("restore_from_cloud",
                    {{"sessionToken", app.admin_token()}, {"clinicName", "North"}, {"recoveryKey", kKey}});
  };
  auto pets = [&] { return test::count(app, "SELECT COUNT(*) FROM pets"); };
  const std::regex refusal(std::string(import ? "The chosen file cannot be imported" : "The downloaded backup cannot be restored") +
                           ": the disk has no room for it \\(([0-9]+) MiB free, ([0-9]+) MiB needed\\)\\.");

  uint64_t first_need = 0;
  for (int act = 1; act <= 2; ++act) {
    SCOPED_TRACE("act " + std::to_string(act));
    // Too little room: less than the clinic's file, then less than the
    // file beside the desk's room. Each is refused before anything is
    // written, naming the free space the disk had and the room needed.
    uint64_t need = 0;
    for (uint64_t left : {fs::file_size(clinic) / 2, kDeskRoomBytes + fs::file_size(clinic) / 2}) {
      SCOPED_TRACE(std::to_string(left / kMiB) + " MiB left");
      disk.leave(left);
      int64_t pets_before = pets();
      uint64_t free_before = test::free_bytes(data), file_before = fs::file_size(live);
      {
        FreeWatch watch(data);
        Answer a = bring();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(a.body, m, refusal)) << a.body;
        EXPECT_EQ(std::stoull(m[1].str()), free_before / kMiB) << "the free space the disk had, as df says";
        EXPECT_GT(std::stoull(m[2].str()) * kMiB, free_before);
        EXPECT_TRUE(need == 0 || need == std::stoull(m[2].str()) * kMiB) << "one need, whatever the disk has";
        need = std::stoull(m[2].str()) * kMiB;
        EXPECT_GE(watch.least() + kMiB, free_before);
      }
      EXPECT_EQ(pets(), pets_before);
      EXPECT_EQ(fs::file_size(live), file_before);
      EXPECT_LE(test::size_or_zero(log), uint64_t{4} * kMiB);
      EXPECT_GE(test::free_bytes(data) + kMiB, free_before) << "its room given back";
    }
    // What the desk's files hold counts as held: less is needed again.
    if (act == 2) {
      EXPECT_LT(need, first_need);
    }
    first_need = need;

    // A few MiB less than the room the text names is refused (so hardly
    // more was asked: a figure named before the clean copy is made reads
    // the candidate's pages), whatever the clean copy wrote given back.
    {
      disk.leave(need - 4 * kMiB);
      uint64_t free_before = test::free_bytes(data);
      Answer a = bring();
      EXPECT_TRUE(std::regex_match(a.body, refusal)) << a.body;
      EXPECT_GE(test::free_bytes(data) + kMiB, free_before) << "its room given back";
    }
    // The room the text names: taken, and the desk kept its room while it
    // came in.
    disk.leave(need);
    uint64_t free_before = test::free_bytes(data), file_before = fs::file_size(live);
    FreeWatch watch(data);
    Answer a = bring();
    ASSERT_TRUE(a.ok) << a.body;
    uint64_t least = watch.least();
    EXPECT_EQ(pets(), 4000);
    EXPECT_GE(least + kMiB, kDeskRoomBytes);
    // Once in, the log is emptied: the disk holds the clinic's file and no
    // more than the growth of the file besides.
    EXPECT_LE(test::size_or_zero(log), uint64_t{4} * kMiB);
    uint64_t grown = fs::file_size(live) > file_before ? fs::file_size(live) - file_before : 0;
    EXPECT_GE(test::free_bytes(data) + grown + kMiB, free_before);
    std::cout << (import ? "import" : "restore") << " act " << act << ": needed " << need / kMiB << " MiB; "
              << free_before / kMiB << " MiB free before, " << least / kMiB << " at the least, "
              << test::free_bytes(data) / kMiB << " after; the log " << test::size_or_zero(log) / kMiB << " MiB, the file "
              << fs::file_size(live) / kMiB << " MiB\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ClinicRoom, ::testing::Values(Road::Import, Road::Restore),
                         [](const auto& info) { return info.param == Road::Import ? "Import" : "Restore"; });

// A WAL-mode clinic copied to `copy_to` with its -wal beside it, as from a
// desk that was still running: `in_log` of its `records` medical records
// are committed in the -wal only.
void walled_clinic(const fs::path& file, const fs::path& copy_to, long records, long in_log) {
  fs::create_directories(file.parent_path());
  test::older_clinic(file, test::many_pets_sql(4000) + "; " + records_sql(0, records - in_log));
  Db db = Db::open(file);
  db.exec("PRAGMA wal_autocheckpoint = 0");
  db.exec(records_sql(records - in_log, in_log));
  fs::create_directories(copy_to.parent_path());
  fs::copy_file(file, copy_to);
  fs::copy_file(file.string() + "-wal", copy_to.string() + "-wal");
}

// Where the room runs out part way through an import: the clean copy's
// indexes meeting its cap on a desk that holds the clinic already (its
// rows fit, the indexes and the sorts that build them do not), and a
// WAL-mode file whose private copy with its -wal does not fit, or fits
// while what follows does not. Each is refused in the room's words, with
// the free space df tells, the desk's 64 MiB kept, nothing changed and
// the room given back; freeing what it names gets the clinic taken, the
// rows of its -wal with it.
TEST(ClinicRoomEdges, RefusedInTheRoomsWordsWhereverTheDiskRunsOut) {
  TempDir home;
  setenv("XDG_CONFIG_HOME", home.path.c_str(), 1);
  // Short rows with five indexes over them: the indexes take about as much
  // as the rows.
  const long kPets = 450000;
  fs::path many = home.path / "many.db";
  test::older_clinic(many, test::many_pets_sql(kPets));
  const long kRecords = 60000;
  fs::path walled = home.path / "stick" / "walled.db";
  walled_clinic(home.path / "desk" / "walled.db", walled, kRecords, kRecords / 3);
  const uint64_t file = fs::file_size(walled), wal = fs::file_size(walled.string() + "-wal");
  ASSERT_GT(wal, 5 * kMiB) << "a third of the records are in the -wal";

  SmallDesk desk(home.path);
  ASSERT_EQ(desk.disk.failed, "");
  const fs::path& data = desk.data;
  SmallDisk& disk = desk.disk;
  TestApp& app = desk.app;
  const fs::path live = data / "kestrova.db";
  auto bring = [&](const fs::path& chosen) {
    app.dialogs.push_answers({chosen.string()});
    return app.call("import_database", {{"sessionToken", app.admin_token()}});
  };
  const std::regex refusal(
      "The chosen file cannot be imported: the disk has no room for it \\(([0-9]+) MiB free, ([0-9]+) MiB needed\\)\\.");
  // The desk holds the clinic already.
  disk.leave(400 * kMiB);
  ASSERT_TRUE(bring(many).ok);

  struct Row {
    const char* name;
    fs::path chosen;
    uint64_t left;
    const char* arrived;  // what the clinic brings once taken
    int64_t count;
  } rows[] = {
      // Measured: the copy's rows fit from some 0.73 of the file beside the
      // desk's room, its indexes from a whole file.
      {"the clean copy's indexes meet its cap", many, kDeskRoomBytes + fs::file_size(many) * 17 / 20,
       "SELECT COUNT(*) FROM pets", kPets},
      {"the private copy with its -wal does not fit", walled, kDeskRoomBytes + file / 2,
       "SELECT COUNT(*) FROM medical_records", kRecords},
      {"the private copy fits, what follows does not", walled, kDeskRoomBytes + file + 2 * wal + file / 2,
       "SELECT COUNT(*) FROM medical_records", kRecords},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    disk.leave(row.left);
    int64_t pets_before = test::count(app, "SELECT COUNT(*) FROM pets");
    uint64_t free_before = test::free_bytes(data), file_before = fs::file_size(live);
    uint64_t need = 0;
    {
      FreeWatch watch(data);
      Answer a = bring(row.chosen);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(a.body, m, refusal)) << a.body;
      EXPECT_EQ(std::stoull(m[1].str()), free_before / kMiB) << "the free space the disk had, as df says";
      need = std::stoull(m[2].str()) * kMiB;
      EXPECT_GT(need, free_before);
      EXPECT_GE(watch.least() + kMiB, kDeskRoomBytes);
      std::cout << row.name << ": " << free_before / kMiB << " MiB free before, " << watch.least() / kMiB
                << " at the least, " << test::free_bytes(data) / kMiB << " after: " << a.body << "\n";
    }
    EXPECT_EQ(test::count(app, "SELECT COUNT(*) FROM pets"), pets_before);
    EXPECT_EQ(fs::file_size(live), file_before);
    EXPECT_GE(test::free_bytes(data) + kMiB, free_before) << "its room given back";

    disk.leave(need);
    uint64_t free_then = test::free_bytes(data);
    FreeWatch watch(data);
    Answer a = bring(row.chosen);
    ASSERT_TRUE(a.ok) << a.body;
    EXPECT_EQ(test::count(app, row.arrived), row.count);
    EXPECT_GE(watch.least() + kMiB, kDeskRoomBytes);
    std::cout << row.name << ", the room named freed: " << free_then / kMiB << " MiB free before, "
              << watch.least() / kMiB << " at the least, " << test::free_bytes(data) / kMiB << " after\n";
  }
}

}  // namespace
}  // namespace kestrova
