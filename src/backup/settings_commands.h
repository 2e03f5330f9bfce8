// The cloud backup card's commands: its settings, the clinic name, the
// recovery key, the manual backup and the restore. Administrators only;
// a spoke keeps no cloud settings or recovery key and is refused.
#pragma once

#include "backup/key_store.h"
#include "core/command.h"

namespace kestrova {

// get_cloud_settings, update_clinic_name, get_clinic_name (every role),
// export_recovery_key,
// trigger_manual_backup, restore_from_cloud.
CommandList cloud_commands(RecoveryKeyStorePtr keys);

}  // namespace kestrova
