#pragma once

#include <string_view>

#include "core/db.h"

namespace kestrova {

// Appends one change owed to the hub (spoke only). Throws CmdError
// "Failed to queue pending change: ..." when the row cannot be written.
void queue_pending_change(Db& db, std::string_view endpoint, std::string_view method, std::string_view payload);

// Percent-encodes one path segment (record ids and file names put into a
// queued endpoint), so a '/' or '?' in an id cannot change the route.
std::string encode_path_segment(std::string_view segment);

}  // namespace kestrova
