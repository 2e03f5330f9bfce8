#include "core/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace kestrova {

namespace {

std::string cause(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Frees the spawn attributes and file actions on every path out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false, have_attr = false;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

void reap(pid_t pid, std::string program) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "%s exited with status %d\n", program.c_str(), WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    std::fprintf(stderr, "%s ended by signal %d\n", program.c_str(), WTERMSIG(status));
}

}  // namespace

Result<pid_t> spawn_detached(const std::vector<std::string>& argv_in) {
  if (argv_in.empty()) return Result<pid_t>::fail(ErrorKind::BadInput, "cannot start: no program");
  const std::string& program = argv_in[0];
  SpawnSetup s;
  int rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return Result<pid_t>::fail(cause("cannot start " + program, rc));
  s.have_actions = true;
  // The child may outlive us: it gets no end of our pipes, sockets or
  // database file, and no stdin/stdout that a caller waits to see closed.
  if ((rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0)) != 0 ||
      (rc = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0)) != 0 ||
      (rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) != 0)
    return Result<pid_t>::fail(cause("cannot start " + program, rc));

  rc = posix_spawnattr_init(&s.attr);
  if (rc != 0) return Result<pid_t>::fail(cause("cannot start " + program, rc));
  s.have_attr = true;
  // The shell blocks its stop signals to wait for them; the child must not
  // inherit that mask, nor any handler or ignored signal.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if ((rc = posix_spawnattr_setsigmask(&s.attr, &none)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&s.attr, &all)) != 0 ||
      (rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0)
    return Result<pid_t>::fail(cause("cannot start " + program, rc));

  std::vector<std::string> args = argv_in;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  rc = posix_spawnp(&pid, args[0].c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return Result<pid_t>::fail(cause("cannot start " + program, rc));

  try {
    std::thread(reap, pid, program).detach();
  } catch (const std::system_error&) {
    // No thread to spare: wait here rather than leave a zombie behind.
    reap(pid, program);
  }
  return Result<pid_t>::ok(pid);
}

}  // namespace kestrova
