#include "hub/hub_write.h"

#include "core/clock.h"
#include "hub/answers.h"
#include "hub/hub_permission.h"

namespace kestrova {

HubWrite::HubWrite(HubRequest& request, std::string user, Opened)
    : user_(std::move(user)),
      request_(request),
      lock_(request.state.db->lock()),
      txn_(lock_.db()) {
  if (request_.admission && !record_nonce(db(), *request_.admission, unix_seconds().value_or(0)))
    throw HubRefusal(401);
}

HubWrite::HubWrite(HubRequest& request, std::string user) : HubWrite(request, std::move(user), Opened{}) {
  answer_repeat();
}

HubWrite::HubWrite(HubRequest& request, std::string user, Roles roles)
    : HubWrite(request, std::move(user), Opened{}) {
  // Inside the transaction, so the role it admits is the one the write sees.
  require_hub_role(db(), user_, roles);
  answer_repeat();
}

void HubWrite::answer_repeat() {
  if (!request_.admission) return;
  auto earlier = recorded_change(db(), request_.admission->change_id);
  if (!earlier) return;
  // Nothing applied again; this envelope is spent all the same.
  txn_.commit();
  committed_ = true;
  if (!earlier->same_change(request_.http.method, request_.http.target, user_)) throw HubRefusal(409);
  throw HubRefusal(earlier->answer);
}

HubWrite::~HubWrite() {
  // A rolled-back write took its nonce with it; the middleware records it.
  if (request_.admission && !committed_) request_.admission->nonce_recorded = false;
}

void HubWrite::commit(std::string_view answer_body) {
  if (request_.admission)
    record_answer(db(), request_.admission->change_id, request_.http.method, request_.http.target, user_, 200,
                  answer_body, unix_seconds().value_or(0));
  txn_.commit();
  committed_ = true;
}

}  // namespace kestrova
