// What the hub benches share: the real program as a hub on a temp data
// folder, a spoke's enveloped GET whose answer is counted and dropped, and
// the fixed reference a pull is measured against.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_desk.h"
#include "hub/hub_client.h"

namespace kestrova::test {

// A hub on loopback at `port` (`base` is its URL); `fill` writes rows into
// its file before it starts. Stopped with SIGTERM at the end, as a clinic
// stops it.
struct BenchHub {
  TempDir tmp;
  uint16_t port = free_port();
  fs::path data = prepare_hub_folder(tmp.path, port);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::unique_ptr<HubProcess> proc;

  explicit BenchHub(const std::function<void(Db&)>& fill = {}) {
    if (fill) {
      Db db = Db::open(data / "kestrova.db");
      fill(db);
    }
    proc = std::make_unique<HubProcess>(tmp.path);
  }
  ~BenchHub() {
    proc->proc.signal(SIGTERM);
    proc->proc.wait();
  }
  // A memory line of the hub's /proc status ("VmRSS", "VmHWM") in MiB.
  double memory_mib(const std::string& key) const { return static_cast<double>(proc->proc.memory_kib(key)) / 1024; }
};

// Sets `c` up for an enveloped GET of `url` as spoke `machine_id` sends
// it, the answer's body counted into `bytes` and dropped. `url` and
// `envelope` must outlive the transfers; answers the headers, which the
// caller frees once done with `c`.
inline curl_slist* enveloped_get(CURL* c, const std::string& url, const std::string& envelope,
                                 const std::string& machine_id, size_t* bytes) {
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  h = curl_slist_append(h, ("X-Machine-ID: " + machine_id).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, envelope.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count_bytes);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, bytes);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  return h;
}

// One enveloped GET of `url`, its answer counted and dropped: curl's
// figures and the HTTP status (0 when the transfer failed).
struct Pull {
  double first_byte_s = 0, total_s = 0;
  size_t bytes = 0;
  long status = 0;
};
inline Pull pull_answer(const std::string& url, const std::string& envelope, const std::string& machine_id) {
  Pull p;
  CURL* c = curl_easy_init();
  curl_slist* h = enveloped_get(c, url, envelope, machine_id, &p.bytes);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &p.status);
  curl_easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME, &p.first_byte_s);
  curl_easy_getinfo(c, CURLINFO_TOTAL_TIME, &p.total_s);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return p;
}

// Saves one answer to an enveloped GET of `url` to `file`; answers its
// HTTP status (0 when the transfer failed).
inline long save_answer(const std::string& url, const std::string& envelope, const fs::path& file) {
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return 0;
  CURL* c = curl_easy_init();
  size_t bytes = 0;
  curl_slist* h = enveloped_get(c, url, envelope, "BNCH-SAVE", &bytes);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, nullptr);  // curl's own: fwrite to WRITEDATA
  curl_easy_setopt(c, CURLOPT_WRITEDATA, out);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  std::fclose(out);
  return status;
}

// The fixed reference a pull is measured against: the bytes of a hub's
// answer, saved once to a file, served on loopback by a plain socket (sent
// straight from the file: no HTTP server, no database, no cipher). What it
// takes to read them is what moving the answer over loopback costs, so it
// does not move with the hub under test, as a floor read from that hub
// would (a slower hub made such a floor slower too, and hid itself).
class PlainAnswer {
 public:
  explicit PlainAnswer(fs::path file) : file_(std::move(file)), size_(fs::file_size(file_)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("the plain answer's socket cannot listen");
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/answer";
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~PlainAnswer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    acceptor_.join();
    ::close(listener_);
    std::lock_guard<std::mutex> g(mu_);
    for (auto& t : readers_) t.join();
  }
  PlainAnswer(const PlainAnswer&) = delete;
  PlainAnswer& operator=(const PlainAnswer&) = delete;

  size_t size() const { return size_; }

  // Reads the whole answer over a new connection with curl, counted and
  // dropped, as the benches read a hub's; answers curl's total time in
  // seconds, or -1 when the transfer failed.
  double read_s(size_t* bytes) const {
    CURL* c = curl_easy_init();
    *bytes = 0;
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count_bytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, bytes);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    double s = -1;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_TOTAL_TIME, &s);
    curl_easy_cleanup(c);
    return s;
  }

 private:
  void accept_all() {
    while (true) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      std::lock_guard<std::mutex> g(mu_);
      readers_.emplace_back([this, c] { answer(c); });
    }
  }
  // The request's head is read and not looked at; the answer is a plain
  // 200 with its length, then the file, then the connection closes.
  void answer(int c) const {
    char buf[4096];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::send(c, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
      off_t at = 0;
      while (static_cast<size_t>(at) < size_ && ::sendfile(c, fd, &at, size_ - static_cast<size_t>(at)) > 0) {
      }
    }
    if (fd >= 0) ::close(fd);
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  fs::path file_;
  size_t size_;
  int listener_ = -1;
  std::string url_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> readers_;
};

}  // namespace kestrova::test
