// tests/spoke/stand_in_hub.py as a child process on a free loopback port,
// with the requests it saw and a control file the test rewrites to change
// the hub's answers between requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace kestrova::test {

// Runs argv; answers the child's pid, or -1 when it cannot start. With
// out_fd, the child's stdout goes to a pipe read through *out_fd.
inline pid_t spawn_child(const std::vector<std::string>& args, int* out_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int fds[2] = {-1, -1};
  if (out_fd) {
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (out_fd) {
    close(fds[1]);
    if (rc != 0)
      close(fds[0]);
    else
      *out_fd = fds[0];
  }
  return rc == 0 ? pid : -1;
}

inline bool python_with_cryptography() {
  static const bool found = [] {
    pid_t pid = spawn_child({"python3", "-c", "import cryptography"}, nullptr);
    if (pid < 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return found;
}

class StandInHub {
 public:
  explicit StandInHub(std::vector<std::string> flags) {
    log_ = dir_.path / "requests.jsonl";
    control_ = dir_.path / "control.json";
    set_control(nlohmann::json::object());
    std::vector<std::string> args = {"python3", std::string(KESTROVA_SOURCE_DIR) + "/tests/spoke/stand_in_hub.py",
                                     "--log", log_.string(), "--control", control_.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    int fd = -1;
    pid_ = spawn_child(args, &fd);
    if (pid_ < 0) return;
    FILE* out = fdopen(fd, "r");
    char line[64] = {0};
    if (std::fgets(line, sizeof line, out)) std::sscanf(line, "port %hu", &port_);
    std::fclose(out);
  }
  ~StandInHub() { stop(); }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  uint16_t port() const { return port_; }

  // Replaces the control file (see stand_in_hub.py --control).
  void set_control(const nlohmann::json& c) {
    std::string tmp = control_.string() + ".tmp";
    std::ofstream(tmp) << c.dump();
    std::filesystem::rename(tmp, control_);
  }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // The requests other than the probe's (version query and ping).
  std::vector<nlohmann::json> changes_and_pulls() const {
    std::vector<nlohmann::json> out;
    for (auto& r : requests())
      if (r["path"] != "/update/info" && r["path"] != "/sync/ping") out.push_back(r);
    return out;
  }

 private:
  TempDir dir_;
  std::filesystem::path log_, control_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kestrova::test
