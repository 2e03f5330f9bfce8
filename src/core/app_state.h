// What every command receives: the shared connection, the session table
// and the roles read for it.
#pragma once

#include <memory>

#include "core/role_cache.h"
#include "core/sessions.h"
#include "core/shared_db.h"

namespace kestrova {

struct AppState {
  SharedDbPtr db;
  SessionMapPtr sessions;
  std::shared_ptr<RoleCache> roles = std::make_shared<RoleCache>();
};

}  // namespace kestrova
