// The cloud backup run: snapshot the live database, seal it under the
// master recovery key, upload it through a presigned address, record the
// time. Started by an administrator (trigger_manual_backup) and by a loop
// every six hours.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>

#include "backup/key_store.h"
#include "core/loop_thread.h"
#include "core/sessions.h"
#include "core/shared_db.h"

namespace kestrova {

inline constexpr const char* kCloudSnapshotFile = "kestrova.backup.sqlite";
inline constexpr const char* kCloudSealedFile = "kestrova.backup.sqlite.enc";

// What a cloud run or restore works with.
struct CloudWork {
  SharedDbPtr db;
  std::filesystem::path data_dir;  // the per-user data folder; "." when none
  RecoveryKeyStorePtr keys;
  // A restore ends the sign-ins of users the restored clinic lacks; none
  // for a run.
  SessionMapPtr sessions = nullptr;
};

// One whole run; throws CmdError with the run's text. Waits for any other
// run or restore of this process to end first. Checks no session or mode.
void run_cloud_backup(const CloudWork& work);

// The master recovery key's text: the stored one, or a new one made and
// stored when the store holds none. Throws CmdError "Keyring error: ..."
// (the store cannot be read) or "Failed to save key to OS keychain: ...".
std::string ensure_recovery_key(RecoveryKeyStore& keys);

// Held from reading the stored key to writing a new one (made, or given to
// a restore): two callers that both found the store empty would otherwise
// each store a key of their own, and a backup sealed under the first could
// not be opened with the key the store ends up with.
std::mutex& recovery_key_lock();

// The period from KESTROVA_CLOUD_BACKUP_S (default 6 hours). Throws
// SettingError when it is set to anything but a whole number of seconds
// from 1 to 10 years.
std::chrono::seconds cloud_backup_period();

// Sleeps a period, runs a backup, prints the outcome, again, until
// destroyed (core/loop_thread.h). No backup at start; each next one a
// period after the last ended.
class CloudBackupLoop {
 public:
  CloudBackupLoop(CloudWork work, std::chrono::milliseconds period);

 private:
  std::chrono::milliseconds run();
  CloudWork work_;
  std::chrono::milliseconds period_;
  LoopThread loop_;  // last: stopped before what it reads goes
};

}  // namespace kestrova
