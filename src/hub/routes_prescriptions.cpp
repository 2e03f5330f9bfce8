#include "clinic/prescriptions_sql.h"
#include "core/clock.h"
#include "core/payloads.h"
#include "core/write_frame.h"
#include "hub/answers.h"
#include "hub/hub_write.h"
#include "hub/json_body.h"
#include "hub/query.h"
#include "hub/routes.h"

namespace kestrova {

namespace {

HttpResponse hub_get_prescriptions(HubRequest& r) {
  PrescriptionListQuery q = read_prescription_list_query(r.query());
  auto reader = r.state.db->read();
  return json_answer(list_prescriptions(reader.db(), q.pet_id, q.list.args()));
}

// The prescription and its optional stock deduction in one transaction: an
// unknown item answers 404, short stock 409, and either leaves nothing. The
// desk's checks of the numbers are its own: a peer's free-text duration is
// stored, and a linked item without a quantity of at least 1 deducts
// nothing.
HttpResponse hub_create_prescription(HubRequest& r) {
  auto p = read_payload<CreatePrescriptionPayload>(r.http);
  HubWrite w(r, p.user_id, {kVet, kAdmin});
  std::string id = apply_create_prescription(w.clinic(), p, unix_seconds_or_fail());
  w.commit(id);
  return id_answer(id);
}

}  // namespace

std::vector<HubRoute> prescription_routes() {
  return {
      {"GET", "/prescriptions", hub_get_prescriptions},
      {"POST", "/prescriptions", hub_create_prescription},
  };
}

}  // namespace kestrova
