// What every command receives: the shared connection and the session table.
#pragma once

#include "core/sessions.h"
#include "core/shared_db.h"

namespace kestrova {

struct AppState {
  SharedDbPtr db;
  SessionMapPtr sessions;
};

}  // namespace kestrova
