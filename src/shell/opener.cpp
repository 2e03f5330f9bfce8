#include "shell/opener.h"

#include <stdexcept>
#include <system_error>

#include "core/spawn.h"

namespace kestrova {

SpawnOpener::SpawnOpener(std::string program) : program_(std::move(program)) {}

void SpawnOpener::open(const std::filesystem::path& path) { spawn(path); }

pid_t SpawnOpener::spawn(const std::filesystem::path& path) {
  std::error_code ec;
  std::string target = std::filesystem::absolute(path, ec).native();
  if (ec) throw std::runtime_error("cannot make the path absolute: " + ec.message());
  return spawn_detached({program_, target});
}

}  // namespace kestrova
