/*
 * Decides whether a command name may run, by exact lookup in a set joined from two fixed lists.
 * PageBridge::deliver asks acl_allows before it looks at the name in any other way, so a name in
 * neither list gets an error reply and reaches no command table.
 */
#include "shell/acl.h"

#include <algorithm>
#include <unordered_set>

namespace kestrova {

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<std::string>& allowed_app_commands() {
  static const std::vector<std::string> names = {
      "create_owner", "get_owners", "get_owners_by_ids", "update_owner", "delete_owner",
      "create_pet", "get_pets", "get_pets_by_owner_ids", "get_pets_by_ids", "update_pet",
      "delete_pet", "create_medical_record", "get_medical_records", "select_and_copy_attachment",
      "open_attachment", "delete_attachment", "login_user", "verify_session_allowed", "logout_user",
      "change_password", "admin_create_user", "admin_get_users", "admin_update_user_role",
      "admin_reset_user_password", "admin_delete_user", "create_queue_item", "get_queue_items",
      "update_queue_item_status", "delete_queue_item", "create_appointment", "get_appointments",
      "delete_appointment", "update_appointment", "create_invoice", "get_invoices", "get_invoice_items",
      "pay_invoice", "get_inventory", "create_inventory_item", "update_inventory_stock",
      "create_prescription", "get_prescriptions", "get_audit_logs", "get_audit_logs_count",
      "delete_old_audit_logs", "get_network_config", "set_network_config", "get_local_ip",
      "test_connection", "export_database", "import_database", "get_cloud_settings",
      "trigger_manual_backup", "update_clinic_name", "restore_from_cloud", "delete_medical_record",
      "update_medical_record", "export_recovery_key", "get_invoices_count", "force_initial_sync",
      "get_connected_devices", "download_and_install_update", "upload_spoke_update", "get_clinic_name",
      "find_pets", "find_owners",
  };
  return names;
}

// These names must match the table in PageBridge::shell_commands. One listed only here passes the
// check and is then answered as not found; one listed only there is refused.
const std::vector<std::string>& allowed_shell_commands() {
  static const std::vector<std::string> names = {
      "plugin:dialog|open",    "plugin:dialog|save",  "plugin:dialog|message",
      "plugin:process|restart", "plugin:updater|check", "plugin:updater|download_and_install",
  };
  return names;
}

bool acl_allows(const std::string& name) {
  // Built once from copies of both lists; a name present in both would simply collapse into one
  // entry.
  static const std::unordered_set<std::string> all = [] {
    std::unordered_set<std::string> s(allowed_app_commands().begin(), allowed_app_commands().end());
    s.insert(allowed_shell_commands().begin(), allowed_shell_commands().end());
    return s;
  }();
  // The match is case-sensitive and whole: "get_pets" passes, "Get_pets" and "get_pets/" do not.
  return all.count(name) != 0;
}

}  // namespace kestrova
