/*
 * Picks the base folder for temporary files and creates uniquely named private folders under a
 * parent the caller passes in.
 */
#include "core/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>

namespace kestrova {

namespace fs = std::filesystem;

fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t && fs::path(t).is_absolute()) return t;
  return "/tmp";
}

Result<fs::path> make_private_folder(const fs::path& parent, const std::string& prefix) {
  // mkdtemp fills in the X's in place, so afterwards pattern holds the real name.
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return Result<fs::path>::fail(std::strerror(errno));
  return Result<fs::path>::ok(pattern);
}

}  // namespace kestrova
