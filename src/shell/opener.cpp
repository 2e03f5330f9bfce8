/*
 * Starts a configured program on one file, passing on a failure to start it.
 */
#include "shell/opener.h"

#include <system_error>

#include "core/spawn.h"

namespace kestrova {

SpawnOpener::SpawnOpener(std::string program) : program_(std::move(program)) {}

Status SpawnOpener::open(const std::filesystem::path& path) {
  auto started = spawn(path);
  return started ? Status::ok() : Status::fail(started);
}

Result<pid_t> SpawnOpener::spawn(const std::filesystem::path& path) {
  std::error_code ec;
  // Resolved against the current directory; the result begins with '/', so a file named "-x"
  // cannot be read as an option.
  std::string target = std::filesystem::absolute(path, ec).native();
  if (ec) return Result<pid_t>::fail("cannot make the path absolute: " + ec.message());
  return spawn_detached({program_, target});
}

}  // namespace kestrova
