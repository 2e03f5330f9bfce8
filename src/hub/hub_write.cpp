#include "hub/hub_write.h"

#include "hub/answers.h"
#include "hub/hub_permission.h"

namespace kestrova {

void answer_if_repeat(HubRequest& request, const std::string& user) {
  Admission* a = request.admission;
  if (!a || a->nonce.empty()) return;
  {
    auto reader = request.state.db->read();
    a->spent = a->spent || nonce_seen(reader.db(), a->nonce);
    if (!a->spent) {
      auto earlier = recorded_change(reader.db(), a->change_id);
      if (!earlier || !earlier->applied()) return;
    }
  }
  // Its frame gives the recorded answer (or 401) and applies nothing.
  HubWrite repeat(request, user);
  throw HubRefusal(500);  // not reached: a record is never taken back
}

HubWrite::HubWrite(HubRequest& request, std::string user, Opened)
    : user_(std::move(user)),
      request_(request),
      lock_(request.state.db->lock()),
      txn_(lock_.db()) {
  if (!request_.admission) return;
  Admission& a = *request_.admission;
  a.user = user_;
  if (!record_nonce(db(), a, request.state.link->now())) a.spent = true;
  if (a.spent && a.change_id.empty()) throw HubRefusal(401);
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
  Admission& a = *request_.admission;
  auto earlier = recorded_change(db(), a.change_id);
  // Refused before: this new envelope is judged afresh.
  if (earlier && !earlier->applied() && !a.spent &&
      earlier->same_change(request_.http.method, request_.http.target, user_))
    earlier.reset();
  if (!earlier) {
    if (a.spent) throw HubRefusal(401);
    return;
  }
  // Nothing applied again; this envelope is spent all the same.
  txn_.commit();
  committed_ = true;
  a.change_recorded = true;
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
                  answer_body, request_.state.link->now());
  txn_.commit();
  committed_ = true;
  if (request_.admission) request_.admission->change_recorded = true;
}

}  // namespace kestrova
