// The hub's route handlers, one file per resource (routes_<resource>.cpp),
// and the route table that binds them to methods and paths.
//
// A handler reads its inputs in the order path parameters, then the query
// (read_list_query) or the JSON body (JsonBody::read), and answers through
// answers.h. It may throw: HubRefusal ends the request with its status, a
// clinic Refusal answers 400/404/409 by its kind, anything else a bare 500.
// Reads go through SharedDb::read(); writes take SharedDb::lock() and act
// as the body's user_id.
#pragma once

#include <vector>

#include "hub/router.h"

namespace kestrova {

// In registration order. The plain /update/* routes are not here: they stand
// beside the envelope middleware (update_routes()).
std::vector<HubRoute> hub_route_table();
std::vector<HubRoute> update_routes();

HttpResponse hub_get_owners(HubRequest& r);
HttpResponse hub_get_owners_by_ids(HubRequest& r);
HttpResponse hub_get_pets(HubRequest& r);
HttpResponse hub_get_pets_by_owner_ids(HubRequest& r);
HttpResponse hub_get_pets_by_ids(HubRequest& r);
HttpResponse hub_get_queue_items(HubRequest& r);
HttpResponse hub_get_appointments(HubRequest& r);
HttpResponse hub_get_medical_records(HubRequest& r);
HttpResponse hub_admin_get_users(HubRequest& r);
HttpResponse hub_get_invoices(HubRequest& r);
HttpResponse hub_get_invoice_items(HubRequest& r);
HttpResponse hub_get_inventory(HubRequest& r);
HttpResponse hub_get_prescriptions(HubRequest& r);
HttpResponse hub_sync_pull(HubRequest& r);

// Writes and the audit log.
HttpResponse hub_get_audit_logs(HubRequest& r);
HttpResponse hub_change_password(HubRequest& r);
HttpResponse hub_create_owner(HubRequest& r);
HttpResponse hub_update_owner(HubRequest& r);
HttpResponse hub_delete_owner(HubRequest& r);
HttpResponse hub_create_pet(HubRequest& r);
HttpResponse hub_update_pet(HubRequest& r);
HttpResponse hub_delete_pet(HubRequest& r);
HttpResponse hub_create_queue_item(HubRequest& r);
HttpResponse hub_update_queue_item_status(HubRequest& r);
HttpResponse hub_delete_queue_item(HubRequest& r);
HttpResponse hub_create_appointment(HubRequest& r);
HttpResponse hub_update_appointment(HubRequest& r);
HttpResponse hub_delete_appointment(HubRequest& r);
// Writes of medical records and their files, accounts, invoices, stock and
// prescriptions.
HttpResponse hub_create_medical_record(HubRequest& r);
HttpResponse hub_update_medical_record(HubRequest& r);
HttpResponse hub_delete_medical_record(HubRequest& r);
HttpResponse hub_add_attachment(HubRequest& r);
HttpResponse hub_get_attachment(HubRequest& r);
HttpResponse hub_delete_attachment(HubRequest& r);
HttpResponse hub_admin_create_user(HubRequest& r);
HttpResponse hub_admin_update_user_role(HubRequest& r);
HttpResponse hub_admin_reset_user_password(HubRequest& r);
HttpResponse hub_admin_delete_user(HubRequest& r);
HttpResponse hub_create_invoice(HubRequest& r);
HttpResponse hub_pay_invoice(HubRequest& r);
HttpResponse hub_update_inventory_stock(HubRequest& r);
HttpResponse hub_create_prescription(HubRequest& r);

HttpResponse hub_update_info(HubRequest& r);
HttpResponse hub_download_windows(HubRequest& r);
HttpResponse hub_download_android(HubRequest& r);

}  // namespace kestrova
