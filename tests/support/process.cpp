#include "support/process.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrova::test {

const char* kestrova_bin() {
  const char* bin = std::getenv("KESTROVA_BIN");
#ifdef KESTROVA_BIN_DEFAULT
  if (!bin || !*bin) bin = KESTROVA_BIN_DEFAULT;
#endif
  if (!bin || !*bin) throw std::runtime_error("KESTROVA_BIN is not set: run the tests through ctest, or set it to build/kestrova");
  return bin;
}

namespace {

// The program's file as execvp would find it, looked up before the fork:
// the child of a threaded process may only make system calls.
std::string on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    std::string file = (colon > at ? dirs.substr(at, colon - at) : std::string(".")) + "/" + program;
    if (::access(file.c_str(), X_OK) == 0) return file;
    at = colon + 1;
  }
  return program;
}

struct Spawn {
  std::string file;
  char** argv;
  char** envp;
  int in = -1, out = -1, err = -1;  // the child's 0, 1 and 2; -1 keeps ours
  pid_t group = 0;                  // 0: a group of its own
  bool dies_with_us = true;
};

// fork and exec; answers the child's pid, or -errno when it could not
// start. Only system calls between the two.
pid_t fork_exec(const Spawn& s) {
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return -errno;
  sigset_t none;
  sigemptyset(&none);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, s.group);
    if (s.dies_with_us) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // we ended before the line above
    }
    if (s.in >= 0) ::dup2(s.in, 0);
    if (s.out >= 0) ::dup2(s.out, 1);
    if (s.err >= 0) ::dup2(s.err, 2);
    // The child must not inherit a blocked signal mask from the test runner.
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(s.file.c_str(), s.argv, s.envp);
    int e = errno;
    if (::write(status[1], &e, sizeof e) < 0) ::_exit(126);
    ::_exit(127);
  }
  int fork_error = errno;
  ::close(status[1]);
  if (pid < 0) {
    ::close(status[0]);
    return -fork_error;
  }
  ::setpgid(pid, s.group ? s.group : pid);  // whichever of the two comes first
  int e = 0;
  ssize_t n;
  while ((n = ::read(status[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(status[0]);
  if (n > 0) {  // the exec failed
    ::waitpid(pid, nullptr, 0);
    return -e;
  }
  return pid;
}

// Every child is forked by this one thread, which lasts as long as the
// test binary: the kernel sends the parent-death signal when the thread
// that forked a child ends, and a test's own threads end early.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner;  // never destroyed: its thread runs until the end
    return *s;
  }
  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    {
      std::lock_guard<std::mutex> g(m_);
      jobs_.push_back([&task] { task(); });
    }
    cv_.notify_one();
    return done.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock<std::mutex> l(m_);
          cv_.wait(l, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// Moves the calling thread (the spawner's) into the mount namespace `ns`
// and the folder `cwd` of the thread that starts a child, when its own
// namespace is another: a test that took a namespace of its own (to mount
// a small disk there) starts its program inside it, whichever thread
// first made the spawner.
void enter_mounts_of(int ns, int cwd) {
  struct stat want, have;
  if (ns < 0 || ::fstat(ns, &want) != 0 || ::stat("/proc/thread-self/ns/mnt", &have) != 0) return;
  if (want.st_ino == have.st_ino && want.st_dev == have.st_dev) return;
  // A thread that shares its folders with the others cannot change namespace.
  static thread_local bool own_folders = ::unshare(CLONE_FS) == 0;
  if (own_folders && ::setns(ns, CLONE_NEWNS) == 0 && cwd >= 0 && ::fchdir(cwd) != 0) {
  }
}

// Waits on its stdin, the read end of a lifeline whose only write end this
// process holds: when this process ends, or the Process closes it, the
// watcher kills its group (itself included). It keeps the group's id
// taken meanwhile, so the kill never reaches another group.
char kWatcherScript[] = "read line; kill -KILL 0";

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 Stderr stderr_to) {
  int out[2] = {-1, -1}, err[2] = {-1, -1}, life[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || (stderr_to == Stderr::captured && ::pipe2(err, O_CLOEXEC) != 0) ||
      ::pipe2(life, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string("pipe failed: ") + std::strerror(e));
  }
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : all) envs.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  char sh[] = "sh", dash_c[] = "-c";
  char* watcher_argv[] = {sh, dash_c, kWatcherScript, nullptr};
  char* no_env[] = {nullptr};

  Spawn child{on_path(argv.at(0)), args.data(), envp.data(), -1, out[1], err[1], 0, true};
  Spawn watcher{"/bin/sh", watcher_argv, no_env, life[0], null, null, 0, false};
  int ns = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC), cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto [pid, watcher_pid] = Spawner::get().run([&] {
    enter_mounts_of(ns, cwd);
    pid_t p = fork_exec(child);
    if (p < 0) return std::pair<pid_t, pid_t>(p, -1);
    watcher.group = p;
    return std::pair<pid_t, pid_t>(p, fork_exec(watcher));
  });
  for (int fd : {out[1], err[1], life[0], null, ns, cwd})
    if (fd >= 0) ::close(fd);
  out_ = out[0];
  err_ = err[0];
  lifeline_ = life[1];
  if (pid < 0) {
    for (int fd : {out_, err_, lifeline_})
      if (fd >= 0) ::close(fd);
    throw std::runtime_error("spawn failed: " + argv[0] + ": " + std::strerror(-pid));
  }
  pid_ = pid;
  watcher_ = watcher_pid;
}

Process::~Process() {
  if (pid_ > 0) {
    // The group's id is the child's: taken while the child is unreaped or
    // the watcher lives.
    if (!reaped_ || watcher_ > 0) ::kill(-pid_, SIGKILL);
    if (watcher_ > 0) ::waitpid(watcher_, nullptr, 0);
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {out_, err_, lifeline_})
    if (fd >= 0) ::close(fd);
}

void Process::on_owner_thread() const {
  if (std::this_thread::get_id() != owner_)
    throw std::logic_error("a Process is read only by the thread that started it: give other threads the values "
                           "they need (its Headless, say) before they start");
}

const std::vector<std::string>& Process::lines() const {
  on_owner_thread();
  return lines_;
}

std::string Process::wait_for_line(const std::string& prefix, std::chrono::seconds limit) {
  on_owner_thread();
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t nl;
    while ((nl = buf_.find('\n')) != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      lines_.push_back(line);
      if (line.rfind(prefix, 0) == 0) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return "";
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

void Process::skip_printed() {
  on_owner_thread();
  char chunk[4096];
  for (pollfd p{out_, POLLIN, 0}; poll(&p, 1, 0) > 0; p.revents = 0) {
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) break;
    buf_.append(chunk, static_cast<size_t>(n));
  }
  for (size_t nl; (nl = buf_.find('\n')) != std::string::npos; buf_.erase(0, nl + 1))
    lines_.push_back(buf_.substr(0, nl));
}

std::string Process::read_stderr() {
  on_owner_thread();
  std::string all;
  if (err_ < 0) return all;
  char chunk[4096];
  for (;;) {
    pollfd p{err_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) break;
    ssize_t n = read(err_, chunk, sizeof chunk);
    if (n <= 0) break;
    all.append(chunk, static_cast<size_t>(n));
  }
  return all;
}

long Process::memory_kib(const std::string& key) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

void Process::reset_peak_memory() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

void Process::signal(int sig) {
  std::lock_guard<std::mutex> g(life_);  // never a pid reaped meanwhile
  if (!reaped_) ::kill(pid_, sig);
}

int Process::wait(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(life_);
      if (reaped_) return status_;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

size_t on_body(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

size_t on_header(char* p, size_t s, size_t n, void* ud) {
  std::string line(p, s * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string k = line.substr(0, colon), v = line.substr(colon + 1);
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(ud))[k] = v;
  }
  return s * n;
}

}  // namespace

HttpResult http_request(const std::string& method, const std::string& url, const std::string& body,
                        const std::vector<std::string>& headers) {
  HttpResult r;
  CURL* c = curl_easy_init();
  curl_slist* h = nullptr;
  for (auto& x : headers) h = curl_slist_append(h, x.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") {
    // The answer carries GET's length but no body (and the hub's HEAD has a
    // body of its own to send, which CURLOPT_NOBODY would drop): read it to
    // its close instead of waiting for that length.
    curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    h = curl_slist_append(h, "Connection: close");
  }
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return r;
}

HttpResult Headless::ipc(const std::string& name, const std::string& body) const {
  return http_request("POST", url + "/ipc/" + name, body,
                      {"Authorization: Bearer " + key, "Content-Type: application/json"});
}

nlohmann::json Headless::call(const std::string& name, const nlohmann::json& args) const {
  return nlohmann::json::parse(ipc(name, args.dump()).body, nullptr, false);
}

Headless wait_for_headless(Process& p, const std::string& key, std::chrono::seconds limit) {
  static const std::string ready = "Headless shell listening on ";
  std::string line;
  for (const auto& l : p.lines())
    if (l.rfind(ready, 0) == 0) line = l;
  if (line.empty()) line = p.wait_for_line(ready, limit);
  Headless h;
  std::smatch m;
  if (std::regex_match(line, m, std::regex("Headless shell listening on (http://127\\.0\\.0\\.1:(\\d+))"))) {
    h.url = m[1];
    h.port = static_cast<uint16_t>(std::stoi(m[2]));
    h.key = key;
  }
  return h;
}

namespace {

// An IPv4 end as /proc/net/tcp prints it, and as /proc/net/tcp6 prints it
// for a socket of both families.
std::pair<std::string, std::string> listed(const sockaddr_in& a) {
  char v4[32], v6[64];
  std::snprintf(v4, sizeof v4, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
  std::snprintf(v6, sizeof v6, "0000000000000000FFFF0000%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
  return {v4, v6};
}

}  // namespace

std::string peer_end(int fd) {
  sockaddr_in mine{}, theirs{};
  socklen_t a = sizeof mine, b = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0)
    return "";
  auto [local4, local6] = listed(theirs);
  auto [remote4, remote6] = listed(mine);
  return local4 + " " + remote4 + "\n" + local6 + " " + remote6;
}

PeerEnd peer_end_now(const std::string& end) {
  size_t nl = end.find('\n');
  if (nl == std::string::npos) return {};
  const std::string keys[] = {end.substr(0, nl), end.substr(nl + 1)};
  const char* tables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
  for (int t = 0; t < 2; ++t) {
    std::ifstream in(tables[t]);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      char local[64], remote[64];
      unsigned state = 0;
      unsigned long tx = 0, rx = 0;
      if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %lx:%lx", local, remote, &state, &tx, &rx) != 5) continue;
      if (std::string(local) + " " + remote != keys[t]) continue;
      // Established, or told of the other end's close and not closed itself.
      if (state == 0x01 || state == 0x08) return {true, static_cast<long>(rx)};
    }
  }
  return {};
}

long unread_by_peer(int fd) {
  PeerEnd end = peer_end_now(peer_end(fd));
  int queued = 0;
  if (!end.held || ::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
  return end.unread + queued;
}

pid_t fork_child() {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
  }
  return pid;
}

RawClient::RawClient(uint16_t port, const char* source) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fd = -1;
  }
}

RawClient::~RawClient() {
  if (fd >= 0) ::close(fd);
}

void RawClient::send(const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

std::string RawClient::read_to_close(std::chrono::milliseconds limit, bool& closed) {
  std::string out;
  closed = false;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace kestrova::test
