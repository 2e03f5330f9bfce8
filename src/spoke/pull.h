// The full pull: the hub's snapshot replaces the spoke's copies of the
// eleven shared tables in one transaction; pending_changes, settings,
// network_config and cloud_settings stay as they are.
#pragma once

#include <set>
#include <string>

#include "core/app_handle.h"
#include "core/http_client.h"
#include "core/sessions.h"
#include "core/shared_db.h"
#include "core/console.h"

namespace kestrova {

// A pull's client: connecting within 10 seconds, the first byte within
// kPullFirstByte (longer than the hub keeps a pull waiting for its turn);
// after that the snapshot may take as long as it keeps arriving, so a large
// clinic's snapshot is not cut off by a whole-request limit.
HttpLimits pull_limits();

// Fetches GET /sync/pull, reads it whole, then reloads: the snapshot, then
// this desk's unsent changes applied again on top (spoke/reapply.h). On
// success it has emitted sync-complete and printed its line; on any failure
// the tables are as they were (an answer not bound to this pull fails with
// the kind kHubNotProven). No lock is held during the request, and the
// page hears the event after the lock is gone.
//
// With `sessions`, a successful reload ends the sessions of users who are
// gone, whose role changed, or whose password hash changed, except by their
// own password change from this desk: `own_password_changes` names the
// users whose change the hub has taken since the last pull (its hash of
// the same password differs from the desk's).
Status pull_from_hub(EventSink* events, SharedDb& db, HttpClient& client,
                     const ConsoleLine& print = print_console_line, SessionMap* sessions = nullptr,
                     const std::set<std::string>& own_password_changes = {});

}  // namespace kestrova
