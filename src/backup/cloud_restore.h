// Bringing the clinic's newest cloud backup back into the live database
// with the master recovery key that the administrator types.
#pragma once

#include <string>

#include "backup/cloud_backup.h"

namespace kestrova {

// The names earlier releases kept the download and the decrypted backup
// under in the data folder; start-up removes what a cut-off restore left.
inline constexpr const char* kDownloadedFile = "downloaded.enc";
inline constexpr const char* kRestoreFile = "temp_restore.sqlite";

// Everything after the session and mode checks: download, decrypt, check,
// copy into the live database, then store the key as this installation's.
// Throws CmdError with the restore's text; nothing of the live database or
// the stored key changes before the copy is done, and no temporary file
// stays behind: both have no name. Answers "" when all is done, or the warning for the user
// when the data was replaced but the key could not be stored. Waits for
// any other run or restore of this process to end first.
std::string restore_cloud_backup(const CloudWork& work, const std::string& clinic_name, const std::string& recovery_key);

}  // namespace kestrova
