#include "clinic/medical_records.h"
#include "hub/answers.h"
#include "hub/query.h"
#include "hub/routes.h"

namespace kestrova {

HttpResponse hub_get_medical_records(HubRequest& r) {
  ListQuery q = read_list_query(r.query());
  auto reader = r.state.db->read();
  return json_answer(list_medical_records(reader.db(), q.args()));
}

}  // namespace kestrova
