// Installers handed from the hub to its spokes: the hub keeps the file an
// administrator uploads (with its minisign signature beside it); a spoke
// downloads it when the hub offers a newer release than its own, checks
// the signature against the release key and the signed name against that
// release, and starts it.
#pragma once

#include <filesystem>
#include <string>

#include "core/command.h"

namespace kestrova {

// The installer store's file for a platform argument: "windows" exactly, or
// anything else for the Android package.
std::string installer_file_name(const std::string& platform);
inline constexpr const char* kSignatureSuffix = ".minisig";
// The name a release's installer is signed under (minisign's trusted
// comment names it), "kestrova-<version>-setup.exe": a spoke starts only
// the installer signed for the release its hub offers.
std::string installer_signed_name(const std::string& version);

// What a spoke says when its hub runs an older release than its own.
std::string hub_runs_older_text(const std::string& hub_version);

// What a spoke answers when it will not sync with a hub of another
// release: hub_runs_older_text for an older one, else that the hub's
// release is incompatible and this desk must be updated.
std::string hub_version_text(const std::string& hub_version);

// The event that tells the page its hub runs another release: "hub-older"
// when the hub's is older than this spoke's (the hub must be updated),
// else "version-mismatch" (this spoke installs the hub's).
const char* version_event(const std::string& hub_version);

// The release key installers must verify against: KESTROVA_UPDATE_PUBKEY
// when set, else `configured`.
std::string release_public_key(const std::string& configured);

// A spoke downloads an installer into a private folder of this prefix in
// the temp folder; a start removes those a cut-off download left.
inline constexpr const char* kInstallerFolderPrefix = "kestrova-update-";

// `pubkey` is the shell configuration's updater key (the release key).
CommandList installer_commands(std::string pubkey);

}  // namespace kestrova
