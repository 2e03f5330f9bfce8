// The full pull: the hub's snapshot replaces the spoke's copies of the
// eleven shared tables in one transaction; pending_changes, settings,
// network_config and cloud_settings stay as they are.
#pragma once

#include <string>

#include "core/app_handle.h"
#include "core/http_client.h"
#include "core/shared_db.h"
#include "spoke/console.h"

namespace kestrova {

// A pull's client: connecting and the first byte within 10 seconds; after
// that the snapshot may take as long as it keeps arriving, so a large
// clinic's snapshot is not cut off by a whole-request limit.
HttpLimits pull_limits();

// Fetches GET /sync/pull, reads it whole, then reloads. On success it has
// emitted sync-complete and printed its line; on any failure the tables are
// as they were. No lock is held during the request, and the page hears the
// event after the lock is gone.
Status pull_from_hub(EventSink* events, SharedDb& db, HttpClient& client,
                     const ConsoleLine& print = print_console_line);

}  // namespace kestrova
