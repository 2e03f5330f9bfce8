#include "clinic/prescriptions.h"
#include "hub/answers.h"
#include "hub/query.h"
#include "hub/routes.h"

namespace kestrova {

HttpResponse hub_get_prescriptions(HubRequest& r) {
  PrescriptionListQuery q = read_prescription_list_query(r.query());
  auto reader = r.state.db->read();
  return json_answer(list_prescriptions(reader.db(), q.pet_id, q.list.args()));
}

}  // namespace kestrova
