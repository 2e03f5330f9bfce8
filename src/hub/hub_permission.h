// The role check of the hub's write routes. The hub keeps no sessions: the
// spoke checked its user's session when the change was made, and the change
// names that user in its user_id. The hub admits the change only when that
// user's role in the hub's own users table, as it stands now, is one of the
// route's roles, compared byte for byte.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/db.h"
#include "link/result.h"

namespace kestrova {

// On failure, the error text of the check (never sent to the spoke).
Status check_hub_permission(Db& db, const std::string& user_id, std::initializer_list<std::string_view> allowed_roles);
// The routes' form: throws HubRefusal(403) when the check fails.
void require_hub_role(Db& db, const std::string& user_id, std::initializer_list<std::string_view> allowed_roles);

}  // namespace kestrova
