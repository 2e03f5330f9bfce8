#include "core/payloads.h"
#include "core/users.h"
#include "hub/answers.h"
#include "hub/hub_write.h"
#include "hub/json_body.h"
#include "hub/routes.h"

namespace kestrova {

namespace {

// A spoke's user changed their own password there. The spoke checked the
// new password's rules before queueing it; the hub checks the current one
// against its own copy, so a password an administrator reset here meanwhile
// is not overwritten (400, and the spoke's next pull brings the hub's back).
HttpResponse hub_change_password(HubRequest& r) {
  auto p = read_payload<PasswordChangePayload>(r.http);
  {
    HubWrite w(r, p.user_id, {kAdmin, kVet, kStaff});
    std::string hash = checked_own_password_hash(w.db(), p.user_id, p.old_password, p.new_password);
    store_own_password(w.db(), p.user_id, hash);
    w.commit();
  }
  // The old password's sign-ins on the hub itself end with it.
  if (r.state.sessions) r.state.sessions->end_user_sessions(p.user_id);
  return status_answer(200);
}

}  // namespace

std::vector<HubRoute> auth_routes() {
  return {
      {"POST", "/auth/change_password", hub_change_password},
  };
}

}  // namespace kestrova
