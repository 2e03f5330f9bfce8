// The hub's route handlers, one file per resource (routes_<resource>.cpp),
// each exporting its rows of the route table as `<resource>_routes()`;
// route_table.cpp gathers them. A new route is a handler and a row in its
// resource's file; a new resource adds its file, its declaration here and
// its call there.
//
// A handler reads its inputs in the order path parameters, then the query
// (read_list_query) or the JSON body (JsonBody::read), and answers through
// answers.h. It may throw: HubRefusal ends the request with its status, a
// clinic Refusal answers 400/404/409 by its kind, anything else a bare 500.
// Reads go through SharedDb::read(); writes take SharedDb::lock() and act as
// the body's user_id.
#pragma once

#include <vector>

#include "hub/router.h"

namespace kestrova {

// Every enveloped route, each resource's rows in its own order (which is the
// order of the methods a 405's Allow lists).
std::vector<HubRoute> hub_route_table();

std::vector<HubRoute> owner_routes();
std::vector<HubRoute> pet_routes();
std::vector<HubRoute> queue_routes();
std::vector<HubRoute> appointment_routes();
std::vector<HubRoute> medical_record_routes();
std::vector<HubRoute> attachment_routes();
std::vector<HubRoute> user_routes();
std::vector<HubRoute> invoice_routes();
std::vector<HubRoute> inventory_routes();
std::vector<HubRoute> prescription_routes();
std::vector<HubRoute> audit_routes();
std::vector<HubRoute> sync_routes();
std::vector<HubRoute> auth_routes();

// The plain /update/* routes: they stand beside the envelope middleware,
// not in hub_route_table().
std::vector<HubRoute> update_routes();

}  // namespace kestrova
