#pragma once

#include <string_view>

#include "core/db.h"
#include "link/path_segment.h"

namespace kestrova {

// Appends one change owed to the hub (spoke only), with a random change id
// of its own that the replay sends as X-Change-ID. Throws CmdError
// "Failed to queue pending change: ..." when the row cannot be written.
void queue_pending_change(Db& db, std::string_view endpoint, std::string_view method, std::string_view payload);

}  // namespace kestrova
