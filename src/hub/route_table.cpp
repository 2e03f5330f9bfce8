/*
 * Joins the rows of the thirteen resource lists into one vector, list after list in the order
 * written here, by copying each row.
 */
#include "hub/routes.h"

namespace kestrova {

std::vector<HubRoute> hub_route_table() {
  std::vector<HubRoute> all;
  for (auto list : {owner_routes(), pet_routes(), queue_routes(), appointment_routes(), medical_record_routes(),
                    attachment_routes(), user_routes(), invoice_routes(), inventory_routes(), prescription_routes(),
                    audit_routes(), sync_routes(), auth_routes()})
    for (auto& r : list) all.push_back(r);
  return all;
}

}  // namespace kestrova
