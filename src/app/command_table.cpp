/*
 * Joins the subsystems' command lists into the one table that wire_backend gives the Dispatcher,
 * built anew on each call.
 */
#include "app/command_table.h"

#include "backup/import_export.h"
#include "backup/settings_commands.h"
#include "clinic/commands.h"
#include "core/commands.h"
#include "shell/config.h"
#include "shell/credential_store.h"
#include "spoke/installer.h"
#include "spoke/network_commands.h"

namespace kestrova {

CommandList all_commands() {
  CommandList all;
  // The elements of a braced list are const, so each list is taken by value: the moves empty that
  // copy, where a const reference would make them copy every entry again. Order is kept, and
  // duplicates are not checked for here.
  for (auto list : {owner_commands(), pet_commands(), medical_record_commands(), attachment_commands(),
                    auth_commands(), user_commands(), queue_commands(), appointment_commands(), invoice_commands(),
                    inventory_commands(), prescription_commands(), picker_commands(), audit_commands(), network_commands(),
                    installer_commands(build_app_context().updater.pubkey),
                    import_export_commands(), cloud_commands(system_recovery_key_store())})
    for (auto& e : list) all.push_back(std::move(e));
  return all;
}

}  // namespace kestrova
