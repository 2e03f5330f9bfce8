// The device's name on the clinic network: "XXXX-XXXX" from the SHA-256 of
// the operating system's machine id, kept in the settings row once made.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"

namespace kestrova {

// Used when the system's machine id cannot be read.
inline constexpr const char* kUnknownMachineGuid = "UNKNOWN-MACHINE-ID";

// The stored id, or a derived one (stored when a settings row exists).
// The caller holds the database lock. Never fails.
std::string get_machine_id(Db& db);

// The first eight upper-case hex digits of SHA-256(source), as "XXXX-XXXX".
std::string derive_machine_id(std::string_view source);

// The first of the files whose trimmed text is not empty, else the
// fallback text.
std::string read_machine_guid(const std::vector<std::filesystem::path>& sources);
// /etc/machine-id, then /var/lib/dbus/machine-id.
std::string read_machine_guid();

}  // namespace kestrova
