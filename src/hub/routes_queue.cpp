#include "clinic/queue_sql.h"
#include "hub/answers.h"
#include "hub/routes.h"

namespace kestrova {

// Also the spokes' ping: the body (their {"ping":true}) is not read.
HttpResponse hub_get_queue_items(HubRequest& r) {
  auto reader = r.state.db->read();
  return json_answer(list_queue_items(reader.db()));
}

}  // namespace kestrova
