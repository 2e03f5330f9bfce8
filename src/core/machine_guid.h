// The device's identity as the operating system gives it: the machine id
// file, and the "XXXX-XXXX" name derived from it. The spoke sends it to its
// hub; the cloud backup names the device's folder with it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// Used when the system's machine id cannot be read.
inline constexpr const char* kUnknownMachineGuid = "UNKNOWN-MACHINE-ID";

// The first eight upper-case hex digits of SHA-256(source), as "XXXX-XXXX".
std::string derive_machine_id(std::string_view source);

// The first of the files whose trimmed text is not empty, else the
// fallback text.
std::string read_machine_guid(const std::vector<std::filesystem::path>& sources);
// /etc/machine-id, then /var/lib/dbus/machine-id.
std::string read_machine_guid();

}  // namespace kestrova
