/*
 * Builds the path from the environment alone: an unset, empty or relative variable counts as
 * missing, and no folder is created or checked on disk.
 */
#include "shell/paths.h"

#include <cstdlib>

namespace kestrova {

namespace fs = std::filesystem;

static std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // relative values are ignored, as XDG says
  return p;
}

std::optional<fs::path> app_data_dir(const std::string& identifier) {
  if (auto x = absolute_env("XDG_DATA_HOME")) return *x / identifier;
  // HOME=/home/a gives /home/a/.local/share/<identifier>.
  if (auto h = absolute_env("HOME")) return *h / ".local" / "share" / identifier;
  return std::nullopt;
}

}  // namespace kestrova
