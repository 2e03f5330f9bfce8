// Starting the real kestrova binary (or another program) for end-to-end
// tests, and plain HTTP calls to it over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::test {

// The kestrova program under test: $KESTROVA_BIN, which ctest sets to this
// build's binary. Throws when it is not set.
const char* kestrova_bin();
#define KESTROVA_BIN (::kestrova::test::kestrova_bin())

// A child program and its output. Its output belongs to the thread that
// started it: read there and nowhere else (any other thread's read
// throws), so a thread of a test takes what it needs (a Headless, a port)
// as a plain value before it starts. Any thread may signal it or wait for
// its end.
//
// It ends with the test binary whatever the binary's end (a crash, an
// abort, SIGKILL), and so does everything it started: the child leads a
// process group of its own, the kernel kills it when the test binary ends,
// and a watcher in that group kills the group once the test binary (or
// this object) is gone.
class Process {
 public:
  enum class Stderr { captured, shown };
  // Starts argv[0], looked up on PATH, with the current environment plus
  // `env`; stdout is captured, stderr too unless it is to be shown with
  // the test's own.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          Stderr stderr_to = Stderr::captured);
  // Kills what is left of the group and reaps the child.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads stdout until a line starting with `prefix` arrives; answers the
  // line, or "" when the process ends or the wait runs out.
  std::string wait_for_line(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(20));
  // Takes in, without waiting, every whole line printed so far, so that
  // the next wait_for_line sees only lines printed from now on.
  void skip_printed();
  // Every line taken in so far.
  const std::vector<std::string>& lines() const;
  std::string read_stderr();

  void signal(int sig);
  // Exit status (or 128 + signal); -1 when it has not ended within `limit`.
  int wait(std::chrono::seconds limit = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }
  // A memory line of its /proc status ("VmRSS", "VmHWM", the peak) in KiB;
  // -1 when it cannot be read.
  long memory_kib(const std::string& key) const;
  // Starts the peak (VmHWM) again from the resident size of now.
  void reset_peak_memory() const;

 private:
  // Throws unless called on the thread that started the process: the
  // output's buffer and lines are that thread's alone.
  void on_owner_thread() const;

  std::thread::id owner_ = std::this_thread::get_id();
  pid_t pid_ = -1, watcher_ = -1;
  int out_ = -1, err_ = -1;
  int lifeline_ = -1;  // its closing (with this process's end) tells the watcher
  std::string buf_;
  std::vector<std::string> lines_;
  std::mutex life_;  // over reaped_ and status_, and a signal's kill
  bool reaped_ = false;
  int status_ = -1;
};

struct HttpResult {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

HttpResult http_request(const std::string& method, const std::string& url, const std::string& body,
                        const std::vector<std::string>& headers = {});

// Where a kestrova started with --headless answers and the key it takes:
// read once, from its ready line, into plain values any thread may copy.
struct Headless {
  std::string url;  // http://127.0.0.1:<port>; "" when it never said it was ready
  uint16_t port = 0;
  std::string key;

  // POST /ipc/<name> with `body`, under the key.
  HttpResult ipc(const std::string& name, const std::string& body) const;
  // The same with JSON arguments: the answer's JSON ({"ok": ...} or
  // {"error": ...}); discarded when no JSON came back.
  nlohmann::json call(const std::string& name, const nlohmann::json& args) const;
};

// Waits for the ready line of a kestrova started with --headless (it may
// have been taken in already, by a wait for another line) and answers
// where it listens; its url is "" when the line never came.
Headless wait_for_headless(Process& p, const std::string& key, std::chrono::seconds limit = std::chrono::seconds(20));

// A plain TCP client on loopback, for what curl will not send: half a
// header, nothing at all.
struct RawClient {
  int fd = -1;
  // From `source` (another loopback address, say) when given.
  explicit RawClient(uint16_t port, const char* source = nullptr);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  void send(const std::string& s);
  // Everything until the server closes; `closed` false when `limit` ran out first.
  std::string read_to_close(std::chrono::milliseconds limit, bool& closed);
};

// The other end of loopback socket `fd` (the server's, for a client), as
// the kernel lists it; a key that stays valid once `fd` is closed.
std::string peer_end(int fd);

// That end as the kernel lists it now: whether the program there still
// holds it (it has not closed it), and the bytes that came to it and that
// it has not read.
struct PeerEnd {
  bool held = false;
  long unread = 0;
};
PeerEnd peer_end_now(const std::string& end);

// Bytes written on loopback socket `fd` that the program at its other end
// has not read yet: those not yet delivered and those waiting in its
// receive queue. -1 when that end is gone.
long unread_by_peer(int fd);

// fork() for a test that runs code of its own in a child process: the
// child is killed when the calling thread ends (the test binary's end,
// even by a crash, included). Answers as fork() does.
pid_t fork_child();

}  // namespace kestrova::test
