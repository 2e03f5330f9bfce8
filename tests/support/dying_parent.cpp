// A stand-in for a test binary that dies: it starts children through the
// tests' own support code (a headless kestrova, a shell whose child is a
// grandchild of ours, a program started on a thread that has ended, a
// forked child), says which, then, once a line comes on its stdin, ends
// as argv[2] says:
//   wait     not at all: it is killed from outside (SIGKILL)
//   segv     by a write through a null pointer
//   abort    by an exception nobody catches
//   exit     at once, no destructor run
// argv[1] is a folder the kestrova may keep its data in.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/process.h"

using kestrova::test::Process;

namespace {

void started(pid_t pid, const char* what) { std::printf("started %d %s\n", static_cast<int>(pid), what); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string home = argv[1], how = argv[2];
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // a crash here need not write a core file

  // Never destroyed: only our end may end them.
  auto* desk = new Process({KESTROVA_BIN, "--headless", "--port", "0"},
                           {{"XDG_DATA_HOME", home}, {"TMPDIR", home}, {"KESTROVA_HEADLESS_KEY", "k"}});
  if (desk->wait_for_line("Headless shell listening on ", std::chrono::seconds(60)).empty()) return 3;
  started(desk->pid(), "kestrova");

  auto* shell = new Process({"sh", "-c", "sleep 600 & echo \"$!\"; wait"}, {});
  std::string grandchild = shell->wait_for_line("");
  if (grandchild.empty()) return 3;
  started(shell->pid(), "sh");
  started(std::atoi(grandchild.c_str()), "sleep, a grandchild");

  // The thread that started it ends now; the program lives on.
  pid_t on_thread = -1;
  std::thread([&on_thread] { on_thread = (new Process({"sleep", "600"}, {}))->pid(); }).join();
  started(on_thread, "sleep, started on a thread that has ended");

  pid_t forked = kestrova::test::fork_child();
  if (forked == 0) {
    for (;;) pause();
  }
  started(forked, "a forked copy of this program");

  std::printf("ready\n");
  std::fflush(stdout);
  char go[8];
  if (!std::fgets(go, sizeof go, stdin)) return 3;
  if (how == "wait") {
    for (;;) pause();
  } else if (how == "segv") {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (how == "abort") {
    throw std::runtime_error("nobody catches this");
  } else if (how == "exit") {
    std::_Exit(1);
  }
  return 2;
}
