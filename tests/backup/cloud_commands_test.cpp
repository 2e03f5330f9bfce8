// The cloud backup card's commands end to end: a real database, the real
// credential store (libsecret's file back end) and the stand-in service.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <libsecret/secret.h>

#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "backup/backup_file.h"
#include "backup/cloud_backup.h"
#include "backup/cloud_link.h"
#include "backup/cloud_restore.h"
#include "backup/settings_commands.h"
#include "backup/snapshot.h"
#include "backup/cloud_fixture.h"
#include "core/dispatcher.h"
#include "core/errors.h"
#include "link/envelope.h"
#include "shell/credential_store.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::StandInCloud;
using test::TempDir;
using test::TestApp;

// 64 hex digits, that is 32 key bytes. The malformed keys below are cut from it: substr(1) leaves
// 63 digits and substr(2) leaves 62.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class CloudCommandsTest : public ::testing::Test {
 protected:
  // The keyring is switched to the file back end before `keys` is first used, then emptied so that
  // no key from an earlier test is found. A fatal failure here makes GoogleTest skip the test
  // body.
  void SetUp() override {
    test::use_file_keyring();
    ASSERT_EQ(test::failure(keys.clear()), std::nullopt);
    ASSERT_NE(cloud.port(), 0) << "stand-in cloud did not start";
    cloud.point_here();
    setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
    admin = app.admin_token();
  }

  SecretRead stored_key() { return keys.read(); }
  bool data_file(const char* name) { return fs::exists(app.rt.data_dir / name); }
  size_t user_count() { return static_cast<size_t>(test::count(app, "SELECT COUNT(*) FROM users")); }

  // A backup of the live database sealed under `key_hex`.
  fs::path sealed_copy(const std::string& key_hex) {
    fs::path snap = scratch.path / "snap.db", out = scratch.path / "snap.enc";
    fs::remove(snap);
    write_snapshot(*app.rt.state.db, snap);
    seal_file(snap, out, key_hex);
    return out;
  }
  // Returns void because ASSERT_EQ needs it. A failed assertion leaves this helper but not its
  // caller. `key_hex` must be 64 hex digits: the decoded value is used without a test and 32 bytes
  // are copied from it.
  void seal_file(const fs::path& in, const fs::path& out, const std::string& key_hex) {
    BackupKey key;
    std::memcpy(key.bytes.data(), hex_decode(key_hex)->data(), 32);
    ASSERT_EQ(test::failure(seal_backup_file(in, out, key)), std::nullopt);
  }
  // Leaves `file` as the one object in the store. Its name has to match the prefix a restore asks
  // for: in "Paws & Claws" the blank, the ampersand and the blank each become an underscore, which
  // gives "Paws___Claws".
  void only_object(const fs::path& file) {
    fs::remove_all(cloud.store());
    fs::create_directories(cloud.store());
    cloud.put_object("backups/Paws___Claws_TEST/kestrova_backup_2000000000.db.enc", file);
  }
  // The two roads a clinic file comes in by, as the page takes them.
  Answer import_clinic(const fs::path& file) {
    // The path is queued before the call because the command asks the file dialog for it while it
    // runs.
    app.dialogs.push_answers({file.string()});
    return app.call("import_database", {{"sessionToken", admin}});
  }
  // Seals the file under the same key that it hands over as the recovery key, so decryption
  // succeeds and the answer depends on the clinic file and the state of the app. A restore that
  // succeeds also stores this key.
  Answer restore_clinic(const fs::path& file, const std::string& key_hex) {
    fs::path sealed = scratch.path / "clinic.enc";
    seal_file(file, sealed, key_hex);
    only_object(sealed);
    return app.call("restore_from_cloud", {{"sessionToken", admin}, {"clinicName", "Paws & Claws"}, {"recoveryKey", key_hex}});
  }

  TestApp app;
  StandInCloud cloud;
  TempDir config, scratch;
  // Reaches the same entry as the commands under test, so a test can plant a key or look at the
  // stored one without going through a command.
  SecretServiceKeyStore keys;
  std::string admin;
};

// One request log is kept for the whole test and its size is compared after the backup and again
// after the restore, so a command added in between that talks to the service would shift the
// indexes.
TEST_F(CloudCommandsTest, BackupThenRestoreThroughTheService) {
  // SetUp emptied the store, yet the key is reported ready: the visit to the settings makes it. A
  // `last_backup_at` of 0 stands for no backup so far.
  EXPECT_EQ(app.ok("get_cloud_settings", {{"sessionToken", admin}}),
            json::parse(R"({"last_backup_at":0,"clinic_name":"UnknownClinic","service_configured":true,
                            "recovery_key_ready":true,"keyring_error":""})"));
  auto made = stored_key();
  ASSERT_EQ(made.kind, SecretRead::Kind::Found);
  EXPECT_TRUE(std::regex_match(made.text, std::regex("[0-9a-f]{64}"))) << made.text;
  EXPECT_EQ(app.ok("export_recovery_key", {{"sessionToken", admin}, {"password", test::kAdminPassword}}), made.text);
  app.ok("get_cloud_settings", {{"sessionToken", admin}});
  EXPECT_EQ(stored_key().text, made.text) << "a later visit keeps the key";

  app.ok("update_clinic_name", {{"sessionToken", admin}, {"clinicName", "Paws & Claws"}});
  EXPECT_EQ(app.ok("trigger_manual_backup", {{"sessionToken", admin}}), true);

  auto log = cloud.requests();
  // One backup makes two requests: one for the upload address, whose body names the object, and
  // then the PUT to that address.
  ASSERT_EQ(log.size(), 2u);
  // The match holds iterators into `name`, so `name` must stay unchanged until m[2] has been read
  // further down.
  std::smatch m;
  std::string name = log[0]["body"]["fileName"];
  ASSERT_TRUE(std::regex_match(name, m, std::regex("backups/Paws___Claws_(.{9})/kestrova_backup_([0-9]+)\\.db\\.enc")))
      << name;
  EXPECT_EQ(m[1].str(), cloud_device_part());
  EXPECT_EQ(log[1]["method"], "PUT");
  EXPECT_EQ(log[1]["name"], name);
  EXPECT_EQ(log[1]["headers"], json::parse(R"(["accept","content-length","host"])")) << "nothing of the program's own";
  uint64_t sent = std::stoull(log[1]["content-length"].get<std::string>());
  EXPECT_EQ(log[1]["stored"], sent);
  // For example, ten pages make 40960 + 24 = 40984 bytes. A larger database would be sealed in
  // several chunks with a tag for each, and the remainder would no longer be 0.
  EXPECT_EQ((sent - 24) % 4096, 0u) << "8 + pages + one 16-byte tag for a database under 1 MiB";
  auto settings = app.ok("get_cloud_settings", {{"sessionToken", admin}});
  // The number in the object's name and the saved time of the last backup must be the same value,
  // not two readings of the clock.
  EXPECT_EQ(settings["last_backup_at"], std::stoll(m[2].str()));
  EXPECT_EQ(settings["clinic_name"], "Paws & Claws");
  EXPECT_FALSE(data_file(kCloudSnapshotFile));
  EXPECT_FALSE(data_file(kCloudSealedFile));

  // Changes after the backup are undone by the restore; the key typed in
  // upper case becomes the stored key as typed.
  size_t users = user_count();
  app.add_user("later", "vet");
  app.ok("update_clinic_name", {{"sessionToken", admin}, {"clinicName", "Renamed"}});
  std::string upper = made.text;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(app.ok("restore_from_cloud", {{"sessionToken", admin}, {"clinicName", "Paws & Claws"}, {"recoveryKey", upper}}),
            nullptr);
  EXPECT_EQ(user_count(), users);
  EXPECT_EQ(app.ok("get_cloud_settings", {{"sessionToken", admin}})["clinic_name"], "Paws & Claws");
  EXPECT_EQ(stored_key().text, upper);
  EXPECT_FALSE(data_file(kDownloadedFile));
  EXPECT_FALSE(data_file(kRestoreFile));
  log = cloud.requests();
  // Two requests from the backup and two from the restore. The settings and rename commands in
  // between must add none.
  ASSERT_EQ(log.size(), 4u);
  // The prefix stops before the device part, so a backup of this clinic made on another device
  // would match as well.
  EXPECT_EQ(log[2]["body"], json::parse(R"({"prefix":"backups/Paws___Claws_"})"));
  EXPECT_EQ(log[3]["method"], "GET");
  EXPECT_EQ(log[3]["name"], name);
  // JSON null here means that the download carried no authorization header.
  EXPECT_EQ(log[3]["authorization"], nullptr);
}

// A clinic brought in by an import or a restore has its own accounts: a
// sign-in whose user it lacks ends, so the page's next command is told the
// session is gone (and signs out) rather than that its user is not found;
// a sign-in whose user it has goes on, whichever road brought it. The
// sessions end at the moment the clinic changes: a command under way
// meanwhile is answered as before the change or told its session is gone.
TEST_F(CloudCommandsTest, AClinicBroughtInEndsTheSignInsOfUsersItLacks) {
  app.ok("get_cloud_settings", {{"sessionToken", admin}});
  std::string key = stored_key().text;
  std::string kept = app.session_for(app.add_user("kept", "vet"));
  fs::path snap = scratch.path / "clinic.db";
  write_snapshot(*app.rt.state.db, snap);

  // The table below holds references to these two functions, so they must live as long as it does.
  const std::function<void()> import = [&] {
    Answer a = import_clinic(snap);
    EXPECT_TRUE(a.ok) << a.body;
  };
  const std::function<void()> restore = [&] {
    Answer a = restore_clinic(snap, key);
    EXPECT_TRUE(a.ok) << a.body;
  };
  struct Case {
    const char* name;
    const std::function<void()>& bring;
    int racers;  // threads sending commands all through
    int rounds;  // clinics brought in, each with sessions of its own to end
  };
  const Case cases[] = {
      {"import", import, 0, 1},
      {"restore", restore, 0, 1},
      {"import while commands run", import, 4, 3},
      {"restore while commands run", restore, 4, 3},
  };
  // Counted across the cases and not per case: the rounds are 1 + 1 + 3 + 3, so the users are
  // new_1 to new_8 and no name comes twice.
  int newcomers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < c.rounds; ++round) {
      std::string newcomer = app.add_user("new_" + std::to_string(++newcomers), "vet");
      std::string gone = app.session_for(newcomer);
      // A second session of the same user shows that ending a user's sign-ins is not limited to
      // one session.
      std::string gone_too = app.session_for(newcomer);
      test::CommandRacers racers(app, {gone, kept, gone_too, admin}, c.racers);
      // Waiting for answers before the change, and again after it, puts racing commands on both
      // sides of the moment the clinic is replaced. Without the waits the change could be over
      // before a racer had sent anything.
      racers.wait_for_answers(1);
      c.bring();
      racers.wait_for_answers(1);
      // The racers are stopped before their answers are judged, so the record no longer grows
      // while it is read.
      racers.stop();
      test::expect_sessions_after_change(app, racers, {gone, gone_too}, {kept, admin});
    }
  }
}

// A clinic brought in goes through the log into the live file: it comes
// in only when the disk holds both, with the room the desk keeps for its
// sign-ins and saves to spare; otherwise it is refused with nothing
// changed, whichever road brought it. (The disk's free space is the test
// setting's.)
TEST_F(CloudCommandsTest, AClinicBroughtInNeedsRoomOnTheDisk) {
  app.ok("get_cloud_settings", {{"sessionToken", admin}});
  std::string key = stored_key().text;
  // This owner is the marker: it is saved into the clinic file, deleted from the live database
  // before each case, and present again only if the file came in.
  app.ok("create_owner", {{"name", "Brought in"}, {"phone", nullptr}, {"createdAt", 1}, {"sessionToken", admin}});
  fs::path snap = scratch.path / "clinic.db";
  write_snapshot(*app.rt.state.db, snap);
  // The desk's room is 64 MiB, 67108864 bytes. Room for one copy of the clinic on top is too
  // little, because the log and the live file both take one; room for three copies covers both
  // with some to spare.
  const uint64_t clinic = fs::file_size(snap), desk_room = uint64_t{64} << 20;
  struct Case {
    const char* road;
    uint64_t free;
    bool brought;
  } cases[] = {
      {"import", desk_room + clinic, false},
      {"restore", desk_room + clinic, false},
      {"import", desk_room + 3 * clinic, true},
      {"restore", desk_room + 3 * clinic, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.road) + (c.brought ? ", room" : ", no room"));
    {
      // The inner scope gives the lock back before the count and the command below use the
      // database.
      auto l = app.rt.state.db->lock();
      l.db().exec("DELETE FROM owners WHERE name = 'Brought in'");
    }
    // Taken after the marker is deleted, so a refused clinic must leave exactly this number of
    // owners.
    int64_t before = test::count(app, "SELECT COUNT(*) FROM owners");
    // The setting covers just the one command and is removed straight after it, so it does not
    // reach the next case or a later test.
    setenv("KESTROVA_TEST_DISK_FREE", std::to_string(c.free).c_str(), 1);
    Answer a = std::string(c.road) == "import" ? import_clinic(snap) : restore_clinic(snap, key);
    unsetenv("KESTROVA_TEST_DISK_FREE");
    int64_t owners = test::count(app, "SELECT COUNT(*) FROM owners WHERE name = 'Brought in'");
    if (c.brought) {
      EXPECT_TRUE(a.ok) << a.body;
      EXPECT_EQ(owners, 1);
    } else {
      // The free space is shown in whole MiB, cut off by the shift: 64 MiB plus a clinic below 1
      // MiB reads as 64. The needed amount is matched as any number, so the test does not fix the
      // exact formula.
      EXPECT_TRUE(std::regex_match(
          a.body, std::regex(std::string(std::string(c.road) == "import" ? "The chosen file cannot be imported"
                                                                      : "The downloaded backup cannot be restored") +
                             ": the disk has no room for it \\(" + std::to_string(c.free >> 20) +
                             " MiB free, [0-9]+ MiB needed\\)\\.")))
          << a.body;
      EXPECT_EQ(owners, 0);
      EXPECT_EQ(test::count(app, "SELECT COUNT(*) FROM owners"), before);
    }
  }
}

// Each case sets up one object, one set of service faults and one typed key, then expects a given
// error and finds the stored key, the users and the data directory as they were.
TEST_F(CloudCommandsTest, RestoreRefusesBadBackupsAndKeysLeavingEverythingAsItWas) {
  ASSERT_EQ(test::failure(keys.write(kKey)), std::nullopt);
  // A well-formed key that did not seal the backup, so the refusal comes from the decryption and
  // not from the test of the key's format.
  const std::string other = std::string(64, '7');
  fs::path good = sealed_copy(kKey);
  std::string good_bytes;
  {
    std::ifstream in(good, std::ios::binary);
    // The stream buffer iterators copy the raw bytes; formatted reading would skip those that look
    // like blanks.
    good_bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  int crafted = 0;
  // Numbers the files because the table is filled before the loop runs, so each crafted file must
  // still be there when its case comes up. The unnamed stream closes at the end of its statement,
  // so the bytes are written before the path is returned.
  auto file_of = [&](const std::string& bytes) {
    fs::path p = scratch.path / ("crafted" + std::to_string(++crafted) + ".enc");
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  };
  std::string flipped = good_bytes;
  // Byte 100 lies behind the 8-byte prefix, inside the first chunk, and flipping one bit always
  // changes the byte.
  flipped[100] ^= 1;
  // A backup above 1 MiB, to cut between chunks.
  fs::path big_plain = scratch.path / "big.bin";
  // One full piece plus 5000 bytes, so the sealed file has a second, shorter chunk that can be cut
  // or damaged separately from the first.
  std::ofstream(big_plain, std::ios::binary) << std::string(kBackupPiece + 5000, 'q');
  seal_file(big_plain, scratch.path / "big.enc", kKey);
  std::string big;
  {
    std::ifstream in(scratch.path / "big.enc", std::ios::binary);
    big.assign(std::istreambuf_iterator<char>(in), {});
  }
  fs::path text_plain = scratch.path / "text.bin";
  // Sealed correctly but not a database, so it passes decryption and must be stopped by the look
  // at its contents.
  std::ofstream(text_plain) << "not a database at all";
  seal_file(text_plain, scratch.path / "text.enc", kKey);

  // A failure in the first chunk cannot be told from a wrong key, so it gets this text even when
  // the file is what was damaged.
  const std::string kLast = "Decryption failed. Invalid Master Recovery Key?";
  // Once the first chunk has opened, the key is known to be right, so a later chunk that fails or
  // is missing is reported as damage.
  const std::string kDamaged = "The backup file is incomplete or damaged";
  const std::string kDetails = "(Details: error sending request for url (";
  std::string big_flipped = big;
  // Skips the prefix and the first chunk and changes a byte ten places into the second chunk.
  big_flipped[8 + kBackupChunk + 10] ^= 1;
  struct Case {
    const char* name;
    fs::path object;  // empty: no object under the prefix
    // Written as `{}` in the table this is JSON null, meaning no faults for the case.
    json faults;
    // Two refusals are told apart: 63 digits or a blank do not decode as hex and fail on format,
    // while 62 digits decode to 31 bytes and fail on length.
    std::string key;
    std::string answer;
    bool starts = false;  // the answer only starts so (the client's details follow)
  } cases[] = {
      {"wrong key", good, {}, other, kLast},
      {"wrong key, first chunk full", scratch.path / "big.enc", {}, other, kLast},
      {"flipped byte", file_of(flipped), {}, kKey, kLast},
      {"cut at a chunk boundary", file_of(big.substr(0, 8 + kBackupChunk)), {}, kKey, kDamaged},
      {"cut inside a later chunk", file_of(big.substr(0, big.size() - 1)), {}, kKey, kDamaged},
      {"flipped byte in a later chunk", file_of(big_flipped), {}, kKey, kDamaged},
      {"cut inside the only chunk", file_of(good_bytes.substr(0, good_bytes.size() - 1)), {}, kKey, kLast},
      {"bytes appended", file_of(good_bytes + "zz"), {}, kKey, kLast},
      {"prefix alone", file_of(good_bytes.substr(0, 8)), {}, kKey, kLast},
      {"too small", file_of("1234567"), {}, kKey, "Downloaded file is too small to be valid."},
      {"not a database", scratch.path / "text.enc", {}, kKey,
       "Invalid backup file: missing expected table 'users'. Restore aborted."},
      {"no backup of the clinic", {}, {}, kKey, "Download failed with status: 404 Not Found"},
      {"key of 63 digits", good, {}, kKey.substr(1), "Invalid recovery key format"},
      {"key with a blank", good, {}, " " + kKey, "Invalid recovery key format"},
      {"key of 62 digits", good, {}, kKey.substr(2), "Invalid recovery key length (must be 64 hex characters)"},
      {"service answers HTML", good, {{"presign_status", 500}, {"presign_body", "<html/>"}}, kKey,
       "Invalid response from API"},
      {"service refuses", good, {{"presign_body", R"({"error":"clinic unknown"})"}}, kKey, "API error: clinic unknown"},
      {"service gives no address", good, {{"presign_body", R"({"url":null})"}}, kKey, "Missing URL in response"},
      {"service unreachable", good, {{"drop", true}}, kKey,
       "Failed to connect to the cloud server. Please check your internet connection. " + kDetails, true},
      {"download unanswered", good, {{"get_drop", true}}, kKey,
       "Download failed. Please check your internet connection. " + kDetails, true},
      {"download refused", good, {{"get_status", 403}}, kKey, "Download failed with status: 403 Forbidden"},
      {"download broken off", good, {{"get_cut", 1000}}, kKey, "transfer closed", true},
  };
  size_t users = user_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both temporary files first, so that one found after the command was left by this
    // case.
    fs::remove(app.rt.data_dir / kDownloadedFile);
    fs::remove(app.rt.data_dir / kRestoreFile);
    if (c.object.empty()) {
      // The directory is made again but left empty, so the service still works and simply has
      // nothing for the clinic.
      fs::remove_all(cloud.store());
      fs::create_directories(cloud.store());
    } else {
      only_object(c.object);
    }
    // The reset drops the faults of the case before; the case's own switches are merged into the
    // same request.
    nlohmann::json switches = {{"reset", true}};
    if (c.faults.is_object()) switches.update(nlohmann::json::parse(c.faults.dump()));
    cloud.faults(switches);
    std::string err =
        app.err("restore_from_cloud", {{"sessionToken", admin}, {"clinicName", "Paws & Claws"}, {"recoveryKey", c.key}});
    if (c.starts) {
      // rfind with position 0 tries just the start of the string, so a result of 0 means that
      // `err` begins with the expected text.
      EXPECT_EQ(err.rfind(c.answer, 0), 0u) << err;
    } else {
      EXPECT_EQ(err, c.answer);
    }
    // Whatever failed, no temporary file stays behind: the decrypted one
    // holds clinic data in clear.
    EXPECT_FALSE(data_file(kDownloadedFile));
    EXPECT_FALSE(data_file(kRestoreFile));
    // Matching on the start of the name allows the live database and files kept beside it under a
    // longer name. Anything else in the directory is a leftover and fails the case.
    for (auto& e : fs::directory_iterator(app.rt.data_dir))
      EXPECT_EQ(e.path().filename().string().rfind("kestrova.db", 0), 0u) << e.path();
    EXPECT_EQ(stored_key().text, kKey);
    EXPECT_EQ(user_count(), users);
    // The shared beginning picks out both the format and the length refusals.
    if (c.answer.rfind("Invalid recovery key", 0) == 0) {
      EXPECT_EQ(cloud.requests().back()["method"], "GET") << "the key is checked after the download";
    }
  }

  // Without the service's credential nothing is sent at all.
  unsetenv("BACKUP_API_SECRET");
  // Counted before the command, since the log still holds the requests of the cases above.
  size_t sent = cloud.requests().size();
  std::string err =
      app.err("restore_from_cloud", {{"sessionToken", admin}, {"clinicName", "Paws & Claws"}, {"recoveryKey", kKey}});
  EXPECT_NE(err.find("Cloud backup is not configured"), std::string::npos) << err;
  EXPECT_EQ(cloud.requests().size(), sent);
  EXPECT_EQ(stored_key().text, kKey);
}

// The steps build on each other: a run that fails before the upload, one refused by the service,
// one that succeeds and clears up, and one whose connection drops. The key made by the first must
// last through them.
TEST_F(CloudCommandsTest, BackupFailuresKeepTheKeyAndTheFilesForTheNextRun) {
  // The answer is valid JSON without an address, so the run fails after the snapshot is taken and
  // sealed but before an upload.
  cloud.faults({{"presign_body", "{}"}});
  EXPECT_EQ(app.err("trigger_manual_backup", {{"sessionToken", admin}}), "Missing URL in response");
  auto first = stored_key();
  ASSERT_EQ(first.kind, SecretRead::Kind::Found) << "made before the snapshot, kept after the failure";
  EXPECT_TRUE(data_file(kCloudSnapshotFile));
  EXPECT_TRUE(data_file(kCloudSealedFile));

  cloud.faults({{"reset", true}, {"put_status", 403}});
  EXPECT_EQ(app.err("trigger_manual_backup", {{"sessionToken", admin}}), "Upload failed with status: 403 Forbidden");
  // A refused upload must not count as a backup, so the time stays at 0.
  EXPECT_EQ(app.ok("get_cloud_settings", {{"sessionToken", admin}})["last_backup_at"], 0);

  // No settings row: filed under UnknownClinic; a 204 is a success.
  {
    // The scope ends the lock before the backup command needs the database.
    auto l = app.lock();
    l->exec("DELETE FROM settings");
  }
  cloud.faults({{"reset", true}, {"put_status", 204}});
  EXPECT_EQ(app.ok("trigger_manual_backup", {{"sessionToken", admin}}), true);
  auto log = cloud.requests();
  // A run's last two requests are the address request and the upload, so the one before the last
  // carries the file name.
  EXPECT_EQ(log[log.size() - 2]["body"]["fileName"].get<std::string>().rfind("backups/UnknownClinic_", 0), 0u);
  EXPECT_FALSE(data_file(kCloudSnapshotFile));
  EXPECT_FALSE(data_file(kCloudSealedFile));
  EXPECT_EQ(stored_key().text, first.text);

  cloud.faults({{"reset", true}, {"put_drop", true}});
  std::string dropped = app.err("trigger_manual_backup", {{"sessionToken", admin}});
  EXPECT_EQ(dropped.rfind("Upload error: error sending request for url (", 0), 0u) << dropped;
  // The successful run above removed this file, so finding it again shows that the dropped run
  // made it anew.
  EXPECT_TRUE(data_file(kCloudSealedFile));
  cloud.faults({{"reset", true}});

  unsetenv("BACKUP_API_SECRET");
  size_t before = cloud.requests().size();
  std::string err = app.err("trigger_manual_backup", {{"sessionToken", admin}});
  EXPECT_NE(err.find("Cloud backup is not configured"), std::string::npos) << err;
  EXPECT_EQ(cloud.requests().size(), before);
  // The settings can still be read without the credential; they report the service as not
  // configured instead of failing.
  EXPECT_EQ(app.ok("get_cloud_settings", {{"sessionToken", admin}})["service_configured"], false);
}

// A store that answers "no entry" leads to a new key, while one that fails must not: a key made
// then would replace the one that opens the existing backups.
TEST_F(CloudCommandsTest, AStoredKeyThatCannotBeUsedIsNeverReplaced) {
  // A secret that is not text: the store has an entry it cannot hand over.
  static const SecretSchema schema = {"org.kestrova.app.RecoveryKey",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // The length is passed because the value contains a zero byte and would end early as a C string.
  // The byte 0xff cannot occur in UTF-8 text.
  SecretValue* binary = secret_value_new("\xff\xfe\x00k", 4, "application/octet-stream");
  // The service and account are those of the program's own entry, so its next read meets this
  // value. The last nullptr ends the variable list of attributes.
  ASSERT_TRUE(secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "k", binary, nullptr, nullptr,
                                                "service", kKeyringService, "account", kKeyringAccount, nullptr));
  secret_value_unref(binary);
  // Failed and not NoEntry: the rest of the test depends on the store telling these two apart.
  ASSERT_EQ(stored_key().kind, SecretRead::Kind::Failed);

  auto settings = app.ok("get_cloud_settings", {{"sessionToken", admin}});
  EXPECT_EQ(settings["last_backup_at"], 0);
  EXPECT_EQ(settings["recovery_key_ready"], false);
  EXPECT_EQ(settings["keyring_error"].get<std::string>().rfind("Keyring error: ", 0), 0u) << settings;
  EXPECT_EQ(app.err("export_recovery_key", {{"sessionToken", admin}, {"password", test::kAdminPassword}}),
            "Keyring error: the stored recovery key is not text");
  std::string err = app.err("trigger_manual_backup", {{"sessionToken", admin}});
  EXPECT_EQ(err.rfind("Keyring error: ", 0), 0u) << err;
  EXPECT_EQ(stored_key().kind, SecretRead::Kind::Failed);
  // The key is read before the snapshot, so a run without a usable key leaves no copy of the
  // database behind and sends nothing.
  EXPECT_FALSE(data_file(kCloudSnapshotFile));
  EXPECT_TRUE(cloud.requests().empty());

  // Stored text that is no key: the run ends, the text stays.
  for (auto [stored, answer] : {std::pair<std::string, std::string>{std::string(64, 'z'), "Invalid recovery key format"},
                                {kKey.substr(2), "Invalid recovery key length (must be 64 hex characters)"}}) {
    ASSERT_EQ(test::failure(keys.write(stored)), std::nullopt);
    EXPECT_EQ(app.err("trigger_manual_backup", {{"sessionToken", admin}}), answer);
    EXPECT_EQ(stored_key().text, stored);
  }
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudCommandsTest, EveryRoleReadsTheSavedClinicNameForTheSlip) {
  std::string staff = app.session_for(app.add_user("sam", "staff"));
  // The answer is JSON null, which differs from an empty name and from the "UnknownClinic" that
  // the settings command shows.
  EXPECT_EQ(app.ok("get_clinic_name", {{"sessionToken", staff}}), nullptr) << "none saved";
  app.ok("update_clinic_name", {{"sessionToken", admin}, {"clinicName", "Paws & Claws"}});
  EXPECT_EQ(app.ok("get_clinic_name", {{"sessionToken", staff}}), "Paws & Claws");
  EXPECT_EQ(app.err("get_clinic_name", {{"sessionToken", "nope"}}), "Invalid or expired session");
}

// The log, the store and the data directory are examined once at the end, so they speak for both
// tables together.
TEST_F(CloudCommandsTest, GatekeepingSendsNothingAndMakesNoKey) {
  std::string vet = app.session_for(app.add_user("vera", "vet"));
  const std::string kVetText = "Permission denied: User role 'vet' is not authorized for this action";
  struct Case {
    const char* command;
    json args;
    std::string answer;
  };
  // Takes `rest` by value, so adding the token does not alter `restore_args`, which two tables
  // use.
  auto with = [](std::string token, json rest = json::object()) {
    rest["sessionToken"] = token;
    return rest;
  };
  json restore_args = {{"clinicName", "Paws"}, {"recoveryKey", kKey}};
  std::vector<Case> standalone = {
      {"trigger_manual_backup", with("no-such-session"), "Invalid or expired session"},
      {"trigger_manual_backup", with(vet), kVetText},
      {"restore_from_cloud", with(vet, restore_args), kVetText},
      {"get_cloud_settings", with(vet), kVetText},
      {"export_recovery_key", with(vet, {{"password", test::kAdminPassword}}), kVetText},
      {"update_clinic_name", with(vet, {{"clinicName", "X"}}), kVetText},
  };
  for (const auto& c : standalone) EXPECT_EQ(app.err(c.command, c.args), c.answer) << c.command;

  // Changes the mode for the rest of the test, so the standalone cases have to run before it.
  app.set_mode("spoke");
  // The last case shows the order of the tests: a vet on a spoke is told about the missing
  // permission, not about the spoke, so the role is looked at before the mode.
  std::vector<Case> spoke = {
      {"trigger_manual_backup", with(admin), "Action blocked: Spoke clients cannot trigger manual backups."},
      {"restore_from_cloud", with(admin, restore_args), "Action blocked: Spoke clients cannot initiate cloud restore."},
      {"get_cloud_settings", with(admin), "Action blocked: Spoke clients do not manage cloud settings."},
      {"export_recovery_key", with(admin, {{"password", test::kAdminPassword}}),
       "Action blocked: Spoke clients do not hold recovery keys."},
      {"update_clinic_name", with(admin, {{"clinicName", "X"}}), "Action blocked: Spoke clients cannot change clinic name."},
      {"get_cloud_settings", with(vet), kVetText},
  };
  for (const auto& c : spoke) EXPECT_EQ(app.err(c.command, c.args), c.answer) << c.command;
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(stored_key().kind, SecretRead::Kind::NoEntry);
  EXPECT_FALSE(data_file(kCloudSnapshotFile));
}

TEST_F(CloudCommandsTest, RecoveryKeyNeedsThePasswordAndNeverLocksTheAccount) {
  json args = {{"sessionToken", admin}, {"password", test::kAdminPassword}};
  // Unlike a visit to the settings, an export with no key stored makes none; the store is still
  // empty afterwards.
  EXPECT_EQ(app.err("export_recovery_key", args), "Master Recovery Key not found or not initialized.");
  EXPECT_EQ(stored_key().kind, SecretRead::Kind::NoEntry);
  ASSERT_EQ(test::failure(keys.write(kKey)), std::nullopt);
  // Wrong passwords here must not add to the user's failed attempts, which the query reads
  // straight from the table. The right password is accepted straight afterwards.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(app.err("export_recovery_key", {{"sessionToken", admin}, {"password", "Wrong1pass"}}), "Incorrect password.");
  EXPECT_EQ(test::count(app, "SELECT failed_attempts FROM users WHERE id = 'U-000001'"), 0);
  EXPECT_EQ(app.ok("export_recovery_key", args), kKey);
}

TEST_F(CloudCommandsTest, ManualRunsDoNotOverlap) {
  // The async policy forces a thread of its own. With the default policy the call could be put off
  // until get(), and the two runs would follow each other whatever the program does.
  auto a = std::async(std::launch::async, [&] { return app.call("trigger_manual_backup", {{"sessionToken", admin}}); });
  auto b = std::async(std::launch::async, [&] { return app.call("trigger_manual_backup", {{"sessionToken", admin}}); });
  Answer ra = a.get(), rb = b.get();
  EXPECT_TRUE(ra.ok) << ra.body;
  EXPECT_TRUE(rb.ok) << rb.body;
  auto log = cloud.requests();
  ASSERT_EQ(log.size(), 4u);
  // One run's address request and upload, then the other's.
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[1]["method"], "PUT");
  EXPECT_EQ(log[2]["method"], "POST");
  EXPECT_EQ(log[3]["method"], "PUT");
}

TEST_F(CloudCommandsTest, CallersMeetingAnEmptyStoreMakeOneKey) {
  // The card's visits and a backup all find no key at once; the backup
  // must be sealed under the key that stays stored.
  std::vector<std::future<Answer>> calls;
  // The backup starts along with four settings visits, five callers that may each find the store
  // empty.
  calls.push_back(std::async(std::launch::async, [&] { return app.call("trigger_manual_backup", {{"sessionToken", admin}}); }));
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return app.call("get_cloud_settings", {{"sessionToken", admin}}); }));
  for (auto& c : calls) {
    Answer a = c.get();
    EXPECT_TRUE(a.ok) << a.body;
  }
  auto key = stored_key();
  ASSERT_EQ(key.kind, SecretRead::Kind::Found);
  // Restoring with the stored key is the proof: a backup sealed under a key that another caller
  // then replaced would fail to decrypt. No clinic name was saved, so it is filed under
  // UnknownClinic.
  EXPECT_EQ(app.ok("restore_from_cloud", {{"sessionToken", admin}, {"clinicName", "UnknownClinic"}, {"recoveryKey", key.text}}),
            nullptr);
}

TEST_F(CloudCommandsTest, ARestoreWaitsForTheBackupUnderWay) {
  ASSERT_EQ(test::failure(keys.write(kKey)), std::nullopt);
  app.ok("update_clinic_name", {{"sessionToken", admin}, {"clinicName", "Paws"}});
  // The delay holds the upload open, which leaves time for the restore to arrive while the backup
  // is still running.
  cloud.faults({{"put_delay", 1.0}});
  auto backup = std::async(std::launch::async, [&] { return app.call("trigger_manual_backup", {{"sessionToken", admin}}); });
  // A logged request shows that the backup has started; without this wait the restore could get in
  // first and the order below would differ.
  ASSERT_TRUE(test::until([&] { return !cloud.requests().empty(); })) << "the backup under way";
  Answer restored = app.call("restore_from_cloud", {{"sessionToken", admin}, {"clinicName", "Paws"}, {"recoveryKey", kKey}});
  Answer backed_up = backup.get();
  EXPECT_TRUE(backed_up.ok) << backed_up.body;
  EXPECT_TRUE(restored.ok) << restored.body;
  std::vector<std::string> order;
  // Nine characters are enough to tell the two kinds of path apart, "/api/back" and "/objects/",
  // and leave out the parts that change from run to run.
  for (const auto& r : cloud.requests()) order.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>().substr(0, 9));
  EXPECT_EQ(order, (std::vector<std::string>{"POST /api/back", "PUT /objects/", "POST /api/back", "GET /objects/"}));
}

// The desktop's keyring when its service cannot be reached.
class UnreachableStore : public RecoveryKeyStore {
 public:
  // Both calls fail with this one text, and the test builds its expected messages from it, so the
  // reason must come through unchanged.
  static constexpr const char* kWhy = "Cannot autolaunch D-Bus without X11 $DISPLAY";
  SecretRead read() override { return SecretRead::failed(kWhy); }
  Status write(const std::string&) override { return Status::fail(kWhy); }
};

TEST_F(CloudCommandsTest, ARestoreWhoseKeyCannotBeStoredStillRestoresAndSaysSo) {
  ASSERT_EQ(test::failure(keys.write(kKey)), std::nullopt);
  // Sealed before "later" is added, so a restore that works lowers the user count by one.
  only_object(sealed_copy(kKey));
  app.add_user("later", "vet");
  size_t with_later = user_count();

  // A second dispatcher with its own credential store but the app's context, so the admin's
  // session and the database are the same as in `app`.
  Dispatcher no_keyring(cloud_commands(std::make_shared<UnreachableStore>()), app.dispatcher->context(), 1);
  // Turns the callback into a plain call. The callback refers to the local promise, so f.get() has
  // to wait for the answer before this frame ends.
  auto call = [&](const std::string& name, const json& args) {
    std::promise<Answer> p;
    auto f = p.get_future();
    no_keyring.dispatch_command(name, args, [&p](Answer a) { p.set_value(std::move(a)); });
    return f.get();
  };
  Answer restored = call("restore_from_cloud", {{"sessionToken", admin}, {"clinicName", "Paws & Claws"}, {"recoveryKey", kKey}});
  // The command succeeds although the key was not saved: the data is in place by then, so the
  // trouble is reported in the answer's text and not as an error.
  ASSERT_TRUE(restored.ok) << restored.body;
  // The body is a JSON string, so it is parsed to compare the text without its quotes and escapes.
  EXPECT_EQ(json::parse(restored.body), std::string("Restored. The recovery key could not be saved to the keyring: ") +
                                            UnreachableStore::kWhy + "; keep it safe yourself.");
  EXPECT_EQ(user_count(), with_later - 1) << "the data is the backup's";
  EXPECT_FALSE(data_file(kDownloadedFile));
  EXPECT_FALSE(data_file(kRestoreFile));

  // The store's own reason, not "not found", when it cannot be reached.
  Answer key = call("export_recovery_key", {{"sessionToken", admin}, {"password", test::kAdminPassword}});
  EXPECT_FALSE(key.ok);
  EXPECT_EQ(key.body, std::string("Keyring error: ") + UnreachableStore::kWhy);
}

// Wraps the real store and notes any call made while another thread could
// not take the database lock, that is, while the caller holds it.
class LockWatchingStore : public RecoveryKeyStore {
 public:
  LockWatchingStore(SharedDbPtr db, RecoveryKeyStorePtr inner) : db_(std::move(db)), inner_(std::move(inner)) {}
  SecretRead read() override {
    check("read");
    return inner_->read();
  }
  Status write(const std::string& secret) override {
    check("write");
    return inner_->write(secret);
  }
  std::vector<std::string> calls_under_lock() {
    // Returns a copy made under the mutex, as commands on other threads may be adding to the list.
    std::lock_guard<std::mutex> g(m_);
    return under_lock_;
  }

 private:
  // Asks a second thread to take the database lock. If it manages within two seconds, the caller
  // does not hold the lock; otherwise the name of the call is noted. Whoever holds the lock
  // counts, so another thread keeping it that long would be noted too.
  void check(const char* what) {
    // Shared with the probing thread, which can still be waiting when this function returns; a
    // promise on the stack would be gone by the time it is set. The thread copies the database
    // pointer for the same reason.
    auto taken = std::make_shared<std::promise<void>>();
    auto got = taken->get_future();
    // Detached: when the caller holds the lock, this thread gets it only
    // after the call has returned.
    std::thread([db = db_, taken] {
      auto l = db->lock();
      taken->set_value();
    }).detach();
    if (got.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      std::lock_guard<std::mutex> g(m_);
      under_lock_.push_back(what);
    }
  }
  SharedDbPtr db_;
  RecoveryKeyStorePtr inner_;
  // Guards `under_lock_`, which is written by whichever thread makes the store call.
  std::mutex m_;
  std::vector<std::string> under_lock_;
};

// Goes through the ways that use the credential store in turn: settings, backup, export, restore
// and the background loop. The list of calls made under the lock is read once at the end.
TEST_F(CloudCommandsTest, TheCredentialStoreIsNeverCalledUnderTheDatabaseLock) {
  auto watched = std::make_shared<LockWatchingStore>(app.rt.state.db, system_recovery_key_store());
  Dispatcher cloud_only(cloud_commands(watched), app.dispatcher->context(), 2);
  auto call = [&](const std::string& name, const json& args) {
    std::promise<Answer> p;
    auto f = p.get_future();
    cloud_only.dispatch_command(name, args, [&p](Answer a) { p.set_value(std::move(a)); });
    return f.get();
  };
  EXPECT_TRUE(call("get_cloud_settings", {{"sessionToken", admin}}).ok);
  EXPECT_TRUE(call("trigger_manual_backup", {{"sessionToken", admin}}).ok);
  Answer key = call("export_recovery_key", {{"sessionToken", admin}, {"password", test::kAdminPassword}});
  ASSERT_TRUE(key.ok) << key.body;
  // The exported key arrives as a JSON string, so it is parsed first; the raw body would carry the
  // quotes into the recovery key.
  Answer restored = call("restore_from_cloud", {{"sessionToken", admin}, {"clinicName", "UnknownClinic"},
                                                {"recoveryKey", json::parse(key.body).get<std::string>()}});
  EXPECT_TRUE(restored.ok) << restored.body;
  {
    CloudBackupLoop loop({app.rt.state.db, app.rt.data_dir, watched}, std::chrono::milliseconds(20));
    // The backup and the restore above made two requests each, so the fifth and sixth come from
    // one full run of the loop. The wait may give up, which is why the count is asserted again
    // below.
    test::until([&] { return cloud.requests().size() >= 6; });
  }
  EXPECT_GE(cloud.requests().size(), 6u) << "the loop ran";
  EXPECT_EQ(watched->calls_under_lock(), std::vector<std::string>{});
}

TEST_F(CloudCommandsTest, TheLoopWaitsAPeriodBeforeEachRun) {
  {
    // Built and destroyed at once with a period of an hour: destruction has to interrupt the wait,
    // and no run may happen at the start or on the way out.
    CloudBackupLoop idle({app.rt.state.db, app.rt.data_dir, system_recovery_key_store()}, std::chrono::hours(1));
  }
  EXPECT_TRUE(cloud.requests().empty()) << "no backup at start";
  {
    CloudBackupLoop loop({app.rt.state.db, app.rt.data_dir, system_recovery_key_store()},
                         std::chrono::milliseconds(50));
    // Waits up to 400 times 50 ms, about 20 seconds, for the row that a finished backup writes, so
    // a slow machine has time while a quick one goes on at once.
    for (int i = 0; i < 400 && test::count(app, "SELECT COUNT(*) FROM cloud_settings") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Several periods may pass before the loop is stopped, and the table must still hold one row:
  // later runs update it and do not add another.
  EXPECT_EQ(test::count(app, "SELECT COUNT(*) FROM cloud_settings"), 1);
  // No command was called here, so the loop itself made the key.
  EXPECT_EQ(stored_key().kind, SecretRead::Kind::Found);
}

// Needs neither the app nor the service, so it is a plain test without the fixture.
TEST(CloudBackupPeriod, ReadsAPositiveWholeNumberOfSeconds) {
  unsetenv("KESTROVA_CLOUD_BACKUP_S");
  // With the variable unset the period is 21600 seconds, six hours.
  EXPECT_EQ(cloud_backup_period(), std::chrono::seconds(21600));
  setenv("KESTROVA_CLOUD_BACKUP_S", "3", 1);
  EXPECT_EQ(cloud_backup_period(), std::chrono::seconds(3));
  // An empty value is refused although an unset one gives the default. The last value has 23
  // digits, more than a 64-bit integer can hold, so overflow must be an error and not wrap to some
  // period.
  for (const char* bad : {"0", "-5", "1.5", "", "12s", " 7", "99999999999999999999999"}) {
    setenv("KESTROVA_CLOUD_BACKUP_S", bad, 1);
    EXPECT_THROW(cloud_backup_period(), CmdError) << bad;
  }
  // The environment is shared by the whole process, so the last bad value must not be left for
  // tests that run later.
  unsetenv("KESTROVA_CLOUD_BACKUP_S");
}

}  // namespace
}  // namespace kestrova
