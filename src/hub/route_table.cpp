#include "hub/routes.h"
#include "hub/upload_body.h"

namespace kestrova {

std::vector<HubRoute> hub_route_table() {
  return {
      {"GET", "/owners", hub_get_owners},
      {"POST", "/owners", hub_create_owner},
      {"PATCH", "/owners/:id", hub_update_owner},
      {"DELETE", "/owners/:id", hub_delete_owner},
      {"POST", "/owners/by-ids", hub_get_owners_by_ids},
      {"GET", "/pets", hub_get_pets},
      {"POST", "/pets", hub_create_pet},
      {"PATCH", "/pets/:id", hub_update_pet},
      {"DELETE", "/pets/:id", hub_delete_pet},
      {"POST", "/pets/by-owner-ids", hub_get_pets_by_owner_ids},
      {"POST", "/pets/by-ids", hub_get_pets_by_ids},
      {"GET", "/queue", hub_get_queue_items},
      {"POST", "/queue", hub_create_queue_item},
      {"PATCH", "/queue/:id", hub_update_queue_item_status},
      {"DELETE", "/queue/:id", hub_delete_queue_item},
      {"GET", "/appointments", hub_get_appointments},
      {"POST", "/appointments", hub_create_appointment},
      {"PATCH", "/appointments/:id", hub_update_appointment},
      {"DELETE", "/appointments/:id", hub_delete_appointment},
      {"GET", "/medical_records", hub_get_medical_records},
      {"GET", "/users", hub_admin_get_users},
      {"GET", "/invoices", hub_get_invoices},
      {"GET", "/invoices/:id/items", hub_get_invoice_items},
      {"GET", "/inventory", hub_get_inventory},
      {"GET", "/prescriptions", hub_get_prescriptions},
      {"GET", "/audit_logs", hub_get_audit_logs},
      {"GET", "/sync/pull", hub_sync_pull},
      {"POST", "/auth/change_password", hub_change_password},

      {"POST", "/medical_records", hub_create_medical_record},
      {"PATCH", "/medical_records/:id", hub_update_medical_record},
      // Peers may queue the notes update as PUT; it is the same change.
      {"PUT", "/medical_records/:id", hub_update_medical_record},
      {"DELETE", "/medical_records/:id", hub_delete_medical_record},
      // The only route whose envelopes may exceed the default cap: a file
      // of up to 25 MiB grows to about 2.7 times that as hex of Base64.
      {"POST", "/medical_records/:id/attachments", hub_add_attachment, kUploadEnvelopeCap},
      {"GET", "/medical_records/:id/attachments/:filename", hub_get_attachment},
      {"DELETE", "/medical_records/:id/attachments/:filename", hub_delete_attachment},
      {"POST", "/users", hub_admin_create_user},
      {"PATCH", "/users/:id/role", hub_admin_update_user_role},
      {"PATCH", "/users/:id/reset-password", hub_admin_reset_user_password},
      {"DELETE", "/users/:id", hub_admin_delete_user},
      {"POST", "/invoices", hub_create_invoice},
      {"PATCH", "/invoices/:id/pay", hub_pay_invoice},
      {"PATCH", "/inventory/:id", hub_update_inventory_stock},
      {"POST", "/prescriptions", hub_create_prescription},
  };
}

std::vector<HubRoute> update_routes() {
  return {
      {"GET", "/update/info", hub_update_info},
      {"GET", "/update/download/windows", hub_download_windows},
      {"GET", "/update/download/android", hub_download_android},
  };
}

}  // namespace kestrova
