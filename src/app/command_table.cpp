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

namespace {

// The commands that only read: they run beside each other. Every other
// command counts as a write and runs alone in its caller's order, so a
// command missing here is slower, never wrong.
const char* const kReadCommands[] = {
    "get_owners",        "get_owners_by_ids",   "get_pets",         "get_pets_by_owner_ids", "get_pets_by_ids",
    "get_medical_records", "get_queue_items",   "get_appointments", "get_invoices",          "get_invoices_count",
    "get_invoice_items", "get_inventory",       "get_prescriptions", "get_audit_logs",       "get_audit_logs_count",
    "admin_get_users",   "get_connected_devices", "verify_session_allowed",
};

}  // namespace

CommandList all_commands() {
  CommandList all;
  for (auto list : {owner_commands(), pet_commands(), medical_record_commands(), attachment_commands(),
                    auth_commands(), user_commands(), queue_commands(), appointment_commands(), invoice_commands(),
                    inventory_commands(), prescription_commands(), audit_commands(), network_commands(),
                    installer_commands(build_app_context().updater.pubkey),
                    import_export_commands(), cloud_commands(system_recovery_key_store())})
    for (auto& e : list) all.push_back(std::move(e));
  for (auto& e : all)
    for (const char* name : kReadCommands)
      if (e.name == name) e.access = Access::Read;
  return all;
}

}  // namespace kestrova
