// What every command receives: the shared connection, the session table
// and the roles read for it.
#pragma once

#include <functional>
#include <memory>

#include "core/role_cache.h"
#include "core/sessions.h"
#include "core/shared_db.h"
#include "link/result.h"

namespace kestrova {

struct AppState {
  SharedDbPtr db;
  SessionMapPtr sessions;
  std::shared_ptr<RoleCache> roles = std::make_shared<RoleCache>();
  // A spoke's sync with its hub now, run by the hub monitor one pass at a
  // time with its own (set by set-up; unset without a monitor).
  std::function<Status()> sync_with_hub;
};

}  // namespace kestrova
