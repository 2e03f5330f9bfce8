#include "core/users.h"
#include "hub/answers.h"
#include "hub/routes.h"

namespace kestrova {

// Accounts without their password hashes.
HttpResponse hub_admin_get_users(HubRequest& r) {
  auto reader = r.state.db->read();
  return json_answer(list_user_accounts(reader.db()));
}

}  // namespace kestrova
