#include "hub/routes.h"

namespace kestrova {

std::vector<HubRoute> hub_route_table() {
  return {
      {"GET", "/owners", hub_get_owners},
      {"POST", "/owners/by-ids", hub_get_owners_by_ids},
      {"GET", "/pets", hub_get_pets},
      {"POST", "/pets/by-owner-ids", hub_get_pets_by_owner_ids},
      {"POST", "/pets/by-ids", hub_get_pets_by_ids},
      {"GET", "/queue", hub_get_queue_items},
      {"GET", "/appointments", hub_get_appointments},
      {"GET", "/medical_records", hub_get_medical_records},
      {"GET", "/users", hub_admin_get_users},
      {"GET", "/invoices", hub_get_invoices},
      {"GET", "/invoices/:id/items", hub_get_invoice_items},
      {"GET", "/inventory", hub_get_inventory},
      {"GET", "/prescriptions", hub_get_prescriptions},
      {"GET", "/sync/pull", hub_sync_pull},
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
