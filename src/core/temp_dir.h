// The folder for temporary files, and private folders made in it.
#pragma once

#include <filesystem>
#include <string>

#include "link/result.h"

namespace kestrova {

// $TMPDIR when it names an absolute path, else /tmp. A relative value is
// ignored: it would put private files wherever the process happens to run.
std::filesystem::path temp_dir();

// A new folder `parent`/<prefix>XXXXXX that only this user may enter
// (mkdtemp), or the system's reason it could not be made.
Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, const std::string& prefix);

}  // namespace kestrova
