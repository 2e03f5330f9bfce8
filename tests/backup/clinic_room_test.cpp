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
  test::older_clinic(clinic, test::many_pets_sql(4000) +
                                 "; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39999) "
                                 "INSERT INTO medical_records SELECT printf('KM-%08X', i), printf('KP-%08X', i % 4000), "
                                 "printf('%.400c', 'a' + i % 26), 1700000000 + i, '[]' FROM n");
  fs::path sealed = home.path / "clinic.enc";
  {
    BackupKey key;
    std::memcpy(key.bytes.data(), hex_decode(kKey)->data(), 32);
    ASSERT_EQ(test::failure(seal_backup_file(clinic, sealed, key)), std::nullopt);
  }
  cloud.put_object("backups/North_TEST/kestrova_backup_2000000000.db.enc", sealed);

  fs::path data = home.path / "data";
  fs::create_directories(data);
  SmallDisk disk(data, 512 * kMiB);
  ASSERT_EQ(disk.failed, "");
  TestApp app(data);
  // The pickers' index fills the file on its own time after a clinic comes
  // in; its own room is its own test's.
  app.rt.search_index.reset();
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
  const std::regex refusal(std::string(import ? "The chosen file" : "The downloaded backup") +
                           " cannot be imported: the disk has no room for it \\(([0-9]+) MiB free, ([0-9]+) MiB needed\\)\\.");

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

}  // namespace
}  // namespace kestrova
