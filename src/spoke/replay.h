// The replay: the spoke's unsynced pending changes, oldest first, each sent
// to its hub route in an envelope and marked synced once the hub has dealt
// with it. The first change that must be tried again stops the run, so no
// later change overtakes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/app_handle.h"
#include "core/http_client.h"
#include "core/shared_db.h"
#include "spoke/console.h"

namespace kestrova {

struct ReplayResult {
  int64_t count = 0;                 // rows marked synced on this run
  std::optional<std::string> error;  // set when the run ended early
};

// After the last row it emits sync-complete (not when there was nothing to
// send). The lock is held only to read the rows and to mark each one.
ReplayResult replay_pending_changes(EventSink* events, SharedDb& db, HttpClient& client,
                                    const ConsoleLine& print = print_console_line);

// The payload as it is kept once synced: each of old_password,
// new_password, password_clear and temporary_password that it holds set to
// "". Unchanged when it holds none of them or is not a JSON object.
std::string without_passwords(const std::string& payload);

}  // namespace kestrova
