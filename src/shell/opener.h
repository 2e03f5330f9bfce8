// Opens a file with the desktop's default program: xdg-open started with
// posix_spawnp and the absolute path as its one argument (no shell reads
// it), no descriptor of ours inherited, and the child reaped by a thread of
// its own so that it never lingers as a zombie.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "core/app_handle.h"

namespace kestrova {

class SpawnOpener : public Opener {
 public:
  // `program` is looked up in PATH; tests name a stand-in that records its
  // arguments.
  explicit SpawnOpener(std::string program = "xdg-open");

  Status open(const std::filesystem::path& path) override;
  // As open(), answering the child's process id.
  Result<pid_t> spawn(const std::filesystem::path& path);

 private:
  std::string program_;
};

}  // namespace kestrova
