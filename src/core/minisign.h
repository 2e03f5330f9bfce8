// Checks minisign signatures (Ed25519, over the file itself or over its
// BLAKE2b-512 hash), so that an installer or an update is started only when
// it was signed by the release key. Public keys come as the key line of a
// minisign .pub file, or as Base64 of the whole .pub file (as the shell
// configuration stores it); signatures as the text of a .minisig file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova {

// Empty when the file at `path` verifies: its signature was made by `pubkey`
// and the trusted comment is the one that key signed. Otherwise what failed,
// e.g. "Signature verification failed".
std::string minisign_verify_file(const std::filesystem::path& path, std::string_view signature_text,
                                 std::string_view pubkey);

}  // namespace kestrova
