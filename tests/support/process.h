// Starting the real kestrova binary (or another program) for end-to-end
// tests, and plain HTTP calls to it over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrova::test {

// The kestrova program under test: $KESTROVA_BIN, which ctest sets to this
// build's binary. Throws when it is not set.
const char* kestrova_bin();
#define KESTROVA_BIN (::kestrova::test::kestrova_bin())

class Process {
 public:
  // Starts argv[0] with the current environment plus `env`; stdout is
  // captured, stderr too (separately).
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Process();

  // Reads stdout until a line starting with `prefix` arrives; answers the
  // line, or "" when the process ends or the wait runs out.
  std::string wait_for_line(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(20));
  // Takes in, without waiting, every whole line printed so far, so that
  // the next wait_for_line sees only lines printed from now on.
  void skip_printed();
  const std::vector<std::string>& lines() const { return lines_; }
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
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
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

}  // namespace kestrova::test
