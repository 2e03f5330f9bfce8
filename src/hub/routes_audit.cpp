#include "core/audit_log.h"
#include "hub/answers.h"
#include "hub/query.h"
#include "hub/routes.h"

namespace kestrova {

namespace {

// The hub's audit log, newest first, in the page's rows; search is read
// and not used. Any caller the envelope admits may read it, as it may the
// snapshot that holds the same rows.
HttpResponse hub_get_audit_logs(HubRequest& r) {
  ListQuery q = read_list_query(r.query());
  auto reader = r.state.db->read();
  return json_answer(list_audit_logs(reader.db(), q.limit.value_or(-1), q.offset.value_or(0)));
}

}  // namespace

std::vector<HubRoute> audit_routes() {
  return {
      {"GET", "/audit_logs", hub_get_audit_logs},
  };
}

}  // namespace kestrova
