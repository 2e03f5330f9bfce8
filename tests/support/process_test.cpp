// The children a test starts end with it, however the test binary ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/test_support.h"

namespace kestrova::test {
namespace {

// The children of this process, each with its command line; zombies are
// reaped first, so only the living are listed.
std::map<pid_t, std::string> living_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::map<pid_t, std::string> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) {
      std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
      std::string line(std::istreambuf_iterator<char>(cmd), {});
      for (char& c : line) c = c == '\0' ? ' ' : c;
      out[pid] = line;
    }
  }
  return out;
}

// A process is alive while /proc has it in a state other than zombie.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat(std::istreambuf_iterator<char>(in), {});
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// dying_parent started as our child, its stdin and stdout pipes of ours.
struct DyingParent {
  pid_t pid = -1;
  FILE* out = nullptr;
  int in = -1;
  DyingParent(const fs::path& home, const std::string& how) {
    int from[2], to[2];
    if (::pipe2(from, O_CLOEXEC) != 0 || ::pipe2(to, O_CLOEXEC) != 0) return;
    std::string bin = DYING_PARENT, home_arg = home.string();
    pid = fork_child();
    if (pid == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      char* argv[] = {bin.data(), home_arg.data(), const_cast<char*>(how.c_str()), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(from[1]);
    ::close(to[0]);
    out = ::fdopen(from[0], "r");
    in = to[1];
  }
  ~DyingParent() {
    if (out) std::fclose(out);
    if (in >= 0) ::close(in);
    if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  }
  // Tells it to end as it was told.
  void go() { (void)!::write(in, "go\n", 3); }
  std::string line() {
    char buf[512];
    if (!out || !std::fgets(buf, sizeof buf, out)) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
};

// A stand-in for a test binary starts a kestrova, a shell with a child of
// its own, a program from a thread that has ended and a forked copy of
// itself, then dies: each of them ends with it. What it leaves is
// reparented to this process (a subreaper meanwhile), where it is seen.
TEST(Process, WhatATestBinaryStartedEndsWithItHoweverItDies) {
  const char* cases[] = {"wait", "segv", "abort", "exit"};
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const std::string how : cases) {
    SCOPED_TRACE(how);
    TempDir home;
    std::map<pid_t, std::string> started;
    {
      DyingParent parent(home.path, how);
      ASSERT_GT(parent.pid, 0);
      for (std::string line; (line = parent.line()) != "ready";) {
        ASSERT_EQ(line.rfind("started ", 0), 0u) << "the stand-in said \"" << line << "\"";
        std::istringstream words(line.substr(8));
        pid_t pid;
        words >> pid;
        std::getline(words >> std::ws, started[pid]);
      }
      ASSERT_EQ(started.size(), 5u);
      for (const auto& [pid, what] : started) EXPECT_TRUE(alive(pid)) << what << " had ended before its parent";
      if (how == "wait")
        ::kill(parent.pid, SIGKILL);
      else
        parent.go();
      // By its signal, or by the exit a sanitizer's handler of it makes.
      int status = 0;
      ASSERT_EQ(::waitpid(parent.pid, &status, 0), parent.pid);
      parent.pid = -1;
      EXPECT_NE(status, 0);
    }
    // The kernel and the watchers act at once; the bound only keeps a
    // failure from waiting for ever.
    std::map<pid_t, std::string> left = living_children();
    for (int i = 0; i < 200 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = living_children();
    }
    for (const auto& [pid, cmd] : left) ADD_FAILURE() << "left running: " << pid << " " << cmd;
    for (const auto& [pid, what] : started) EXPECT_FALSE(alive(pid)) << what;
    // Ended here when the above failed, their children (reparented here in turn) too.
    for (int i = 0; i < 50 && !left.empty(); ++i, left = living_children()) {
      for (const auto& [pid, cmd] : left) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Another thread's read of a process's output fails at once, whatever the
// timing, rather than racing the reads of the thread that started it; its
// signal and its wait are anyone's.
TEST(Process, OnlyTheThreadThatStartedItReadsItsOutput) {
  Process p({"sh", "-c", "echo one; sleep 600"}, {});
  ASSERT_EQ(p.wait_for_line("one"), "one");
  std::vector<std::string> refused;
  int status = -1;
  std::thread other([&] {
    auto attempt = [&](const char* what, const std::function<void()>& call) {
      try {
        call();
      } catch (const std::logic_error&) {
        refused.push_back(what);
      }
    };
    attempt("lines", [&] { p.lines(); });
    attempt("wait_for_line", [&] { p.wait_for_line("two", std::chrono::seconds(0)); });
    attempt("skip_printed", [&] { p.skip_printed(); });
    attempt("read_stderr", [&] { p.read_stderr(); });
    p.signal(SIGTERM);
    status = p.wait();
  });
  other.join();
  EXPECT_EQ(refused, (std::vector<std::string>{"lines", "wait_for_line", "skip_printed", "read_stderr"}));
  EXPECT_EQ(status, 128 + SIGTERM);
  EXPECT_EQ(p.wait(), 128 + SIGTERM);
  EXPECT_EQ(p.lines(), std::vector<std::string>{"one"});
}

}  // namespace
}  // namespace kestrova::test
