// Checks minisign signatures (Ed25519, over the file itself or over its
// BLAKE2b-512 hash), so that an installer or an update is started only when
// it was signed by the release key. Public keys come as the key line of a
// minisign .pub file, or as Base64 of the whole .pub file (as the shell
// configuration stores it); signatures as the text of a .minisig file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "link/result.h"

namespace kestrova {

// Success when the file at `path` verifies: its signature was made by
// `pubkey` and the trusted comment is the one that key signed. Otherwise
// what failed, e.g. "Signature verification failed". The file is read
// piece by piece for the prehashed form (minisign's default); the legacy
// form is checked over a mapping of the file, never a copy of it in memory.
Status minisign_verify_file(const std::filesystem::path& path, std::string_view signature_text,
                            std::string_view pubkey);

// The signature's trusted comment, once it verifies against `pubkey` (as
// minisign writes it by default: "timestamp:<n>\tfile:<name>\thashed").
// Needs no file: a package can be refused for what it was signed as before
// it is downloaded.
Result<std::string> minisign_trusted_comment(std::string_view signature_text, std::string_view pubkey);

// The file a trusted comment names (its "file:" field, as minisign writes
// it unless told otherwise); "" for none.
std::string minisign_signed_file_name(const std::string& comment);

}  // namespace kestrova
