// The full pull: the hub's snapshot replaces the spoke's copies of the
// eleven shared tables in one transaction; pending_changes, settings,
// network_config and cloud_settings stay as they are.
#pragma once

#include <string>

#include "core/app_handle.h"
#include "core/http_client.h"
#include "core/sessions.h"
#include "core/shared_db.h"
#include "spoke/console.h"

namespace kestrova {

// A pull's client: connecting within 10 seconds, the first byte within
// kPullFirstByte (longer than the hub keeps a pull waiting for its turn);
// after that the snapshot may take as long as it keeps arriving, so a large
// clinic's snapshot is not cut off by a whole-request limit.
HttpLimits pull_limits();

// Fetches GET /sync/pull, reads it whole, then reloads. On success it has
// emitted sync-complete and printed its line; on any failure the tables are
// as they were. No lock is held during the request, and the page hears the
// event after the lock is gone.
//
// While a queued change is still unsent the reload is skipped (it would
// hide that work) and the answer is kPullDeferred; the next pass replays
// first. With `sessions`, a successful reload ends the sessions of users
// whose password hash or role changed, or who are gone.
inline constexpr const char* kPullDeferred =
    "Pull skipped: this desk still has changes the hub has not taken; they are sent first.";
Status pull_from_hub(EventSink* events, SharedDb& db, HttpClient& client,
                     const ConsoleLine& print = print_console_line, SessionMap* sessions = nullptr);

}  // namespace kestrova
