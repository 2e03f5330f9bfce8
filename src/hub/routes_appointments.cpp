#include "clinic/appointments_sql.h"
#include "hub/answers.h"
#include "hub/routes.h"

namespace kestrova {

HttpResponse hub_get_appointments(HubRequest& r) {
  auto reader = r.state.db->read();
  return json_answer(list_appointments(reader.db()));
}

}  // namespace kestrova
