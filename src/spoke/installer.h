// Installers handed from the hub to its spokes: the hub keeps the file an
// administrator uploads (with its minisign signature beside it); a spoke
// downloads it, checks the signature against the release key, and starts it.
#pragma once

#include <filesystem>
#include <string>

#include "core/command.h"

namespace kestrova {

// The installer store's file for a platform argument: "windows" exactly, or
// anything else for the Android package.
std::string installer_file_name(const std::string& platform);
inline constexpr const char* kSignatureSuffix = ".minisig";

// The release key installers must verify against: KESTROVA_UPDATE_PUBKEY
// when set, else `configured`.
std::string release_public_key(const std::string& configured);

// `pubkey` is the shell configuration's updater key (the release key).
CommandList installer_commands(std::string pubkey);

}  // namespace kestrova
