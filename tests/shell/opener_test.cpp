#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/opener.h"
#include "support/test_support.h"

namespace kestrova::test {
namespace {

// Records what it was started with: the argument count, the arguments
// (NUL-separated) and its open descriptors; "done" appears last.
const char* kStandIn =
    "#!/bin/sh\n"
    "d=$(dirname \"$0\")\n"
    "printf '%s' \"$#\" > \"$d/argc\"\n"
    "printf '%s\\0' \"$@\" > \"$d/argv\"\n"
    "ls /proc/$$/fd > \"$d/fds\"\n"
    ": > \"$d/done.tmp\" && mv \"$d/done.tmp\" \"$d/done\"\n";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for something the child does; the bound only keeps a broken build
// from hanging the run.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_in = dir.path / "stand-in-open";
    std::ofstream(stand_in) << kStandIn;
    fs::permissions(stand_in, fs::perms::owner_all);
  }
  TempDir dir;
  fs::path stand_in;
};

TEST_F(OpenerTest, PathArrivesAsOneArgumentWithNothingInherited) {
  fs::path target = dir.path / "my files" / "it's a \"test\"; rm -rf x $(id) `id` & | > y.pdf";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "x";

  // A descriptor without close-on-exec.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(dup2(leaked, 77), 77);
  SpawnOpener opener(stand_in.string());
  auto spawned = opener.spawn(target);
  ASSERT_TRUE(spawned) << spawned.error;
  pid_t pid = *spawned;
  close(77);
  close(leaked);

  ASSERT_TRUE(eventually([&] { return fs::exists(dir.path / "done"); }));
  EXPECT_EQ(read_file(dir.path / "argc"), "1");
  EXPECT_EQ(read_file(dir.path / "argv"), target.string() + std::string(1, '\0'));

  std::istringstream fds(read_file(dir.path / "fds"));
  std::string fd;
  while (fds >> fd) EXPECT_NE(fd, "77");

  // Reaped: a zombie would keep its /proc entry.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

TEST_F(OpenerTest, ChildStartsWithNoSignalBlocked) {
  // The shell blocks its stop signals to wait for them; the viewer must not
  // inherit that. awk (unlike sh) leaves the mask as it finds it.
  fs::path awk_stand_in = dir.path / "sigmask-open";
  std::ofstream(awk_stand_in) << "#!/usr/bin/awk -f\n"
                                 "BEGIN { out = ARGV[1] \".sigblk\"\n"
                                 "  while ((getline line < \"/proc/self/status\") > 0)\n"
                                 "    if (line ~ /^SigBlk/) print line > out\n"
                                 "  close(out); exit }\n";
  fs::permissions(awk_stand_in, fs::perms::owner_all);
  fs::path target = dir.path / "target.txt";

  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  ASSERT_TRUE(SpawnOpener(awk_stand_in.string()).open(target));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  fs::path out = dir.path / "target.txt.sigblk";
  ASSERT_TRUE(eventually([&] { std::string s = read_file(out); return !s.empty() && s.back() == '\n'; }));
  EXPECT_EQ(read_file(out), "SigBlk:\t0000000000000000\n");
}

TEST_F(OpenerTest, RelativePathIsMadeAbsolute) {
  SpawnOpener opener(stand_in.string());
  ASSERT_TRUE(opener.open("some/relative name.txt"));
  ASSERT_TRUE(eventually([&] { return fs::exists(dir.path / "done"); }));
  EXPECT_EQ(read_file(dir.path / "argv"), (fs::current_path() / "some/relative name.txt").string() + '\0');
}

TEST_F(OpenerTest, MissingProgramGivesTheCause) {
  SpawnOpener opener((dir.path / "no-such-opener").string());
  Status opened = opener.open(stand_in);
  ASSERT_FALSE(opened) << "opened without a program";
  EXPECT_EQ(opened.error, "cannot start " + (dir.path / "no-such-opener").string() + ": No such file or directory");
}

}  // namespace
}  // namespace kestrova::test
