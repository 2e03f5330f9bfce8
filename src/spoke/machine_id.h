// The device's name on the clinic network: "XXXX-XXXX" from the SHA-256 of
// the operating system's machine id, kept in the settings row once made.
#pragma once

#include <string>

#include "core/db.h"
#include "core/machine_guid.h"

namespace kestrova {

// The stored id, or a derived one (stored when a settings row exists).
// The caller holds the database lock. Never fails.
std::string get_machine_id(Db& db);

}  // namespace kestrova
