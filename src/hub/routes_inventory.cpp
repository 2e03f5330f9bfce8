#include "clinic/inventory.h"
#include "hub/answers.h"
#include "hub/routes.h"

namespace kestrova {

HttpResponse hub_get_inventory(HubRequest& r) {
  auto reader = r.state.db->read();
  return json_answer(list_inventory(reader.db()));
}

}  // namespace kestrova
