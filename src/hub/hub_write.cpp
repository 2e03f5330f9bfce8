#include "hub/hub_write.h"

#include "core/clock.h"
#include "hub/answers.h"
#include "hub/hub_permission.h"

namespace kestrova {

HubWrite::HubWrite(HubRequest& request, std::string user)
    : user_(std::move(user)), lock_(request.state.db->lock()), txn_(lock_.db()), admission_(request.admission) {
  if (!admission_) return;
  int64_t now = unix_seconds().value_or(0);
  if (!record_nonce(db(), *admission_, now)) throw HubRefusal(401);
  if (auto earlier = recorded_answer(db(), admission_->change_id)) {
    // Nothing applied again; this envelope is spent all the same.
    txn_.commit();
    committed_ = true;
    throw HubRefusal(std::move(*earlier));
  }
}

HubWrite::HubWrite(HubRequest& request, std::string user, Roles roles) : HubWrite(request, std::move(user)) {
  // Inside the transaction, so the role it admits is the one the write sees.
  require_hub_role(db(), user_, roles);
}

HubWrite::~HubWrite() {
  // A rolled-back write took its nonce with it; the middleware records it.
  if (admission_ && !committed_) admission_->nonce_recorded = false;
}

void HubWrite::commit(std::string_view answer_body) {
  if (admission_) record_answer(db(), admission_->change_id, 200, answer_body, unix_seconds().value_or(0));
  txn_.commit();
  committed_ = true;
}

}  // namespace kestrova
