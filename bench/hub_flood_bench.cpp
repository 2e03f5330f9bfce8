// Floods against the real hub binary on loopback, at its default limits
// (512 connections, a quarter an address):
//   hub_flood_bench drip   512 connections from 8 addresses dripping a
//                          header, each reopened as soon as the hub closes
//                          it; 100 pings from a ninth address, one after
//                          another, each given 2 s: how many are answered
//                          and how long the slowest took
//   hub_flood_bench junk   8 connections sending 64 MiB of junk each toward
//                          the upload route at once: the hub's peak
//                          resident memory before and during
//   hub_flood_bench reopen 512 connections from 8 addresses announcing a
//                          75 MB upload and dripping its body, each reopened
//                          the moment the hub closes it (so all stay
//                          young); meanwhile a desk's upload of 2 MiB (5.6 MB
//                          of envelope) at about 1 MB/s and 100 pings from a
//                          tenth address, each given 2 s: whether the upload
//                          is taken, and how many pings are answered
//   hub_flood_bench junk21 64 connections that keep sending 21 MB bodies
//                          that never open toward the upload route for 10 s:
//                          the hub's resident memory before, its peak, and
//                          30 s after
//   hub_flood_bench heads  a hub capped at 64 connections; 249 addresses
//                          each send a request line and 2,000 bytes of one
//                          header at once, then a byte a second, each
//                          reopened the moment the hub closes it;
//                          meanwhile, for 30 s, a desk pulls and pings in
//                          turn on its kept-alive client, and uploads a
//                          1,000 KB attachment (2.7 MB of envelope) at
//                          100 KB/s from its address: pulls completed and
//                          failed, pings unanswered, whether the upload is
//                          taken and in what time
// (no argument: all, each on a fresh hub). Run it against another build's
// program with $KESTROVA_BIN. Figures are printed; nothing is asserted.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/base64.h"
#include "core/http_client.h"
#include "core/http_server.h"
#include "core/network_config.h"
#include "bench_hub.h"
#include "spoke/probe.h"
#include "spoke/pull.h"

using namespace kestrova;
using namespace kestrova::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string ping_request() {
  std::string body = seal(R"({"ping":true})");
  return "GET /queue HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\nX-Machine-ID: BNCH-0001\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// `count` pings from `source`, one after another, each given 2 s: the
// times of those answered, in ms.
struct Pings {
  std::vector<double> ms;
  // "<answered> of <count>", with the median and the slowest when any was.
  void print(int count) {
    std::sort(ms.begin(), ms.end());
    std::printf("%zu of %d", ms.size(), count);
    if (!ms.empty()) std::printf(" (median %.1f ms, slowest %.1f ms)", ms[ms.size() / 2], ms.back());
  }
};

Pings ping_one_by_one(const BenchHub& hub, int count, const char* source) {
  Pings out;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    RawClient c(hub.port, source);
    c.send(ping_request());
    bool closed = false;
    std::string got = c.read_to_close(2s, closed);
    if (got.rfind("HTTP/1.1 200", 0) == 0)
      out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return out;
}

// Eight addresses, from 127.0.0.1 on.
std::vector<std::string> eight_addresses() {
  std::vector<std::string> out;
  for (int i = 1; i <= 8; ++i) out.push_back("127.0.0." + std::to_string(i));
  return out;
}

// `count` connections (512 unless said) from `sources` in turn (eight
// unless said), each opened with `head` and dripping a byte every
// `every`, each reopened as soon as the hub closes it; stopped and joined
// when it goes out of scope.
class ReopeningFlood {
 public:
  ReopeningFlood(const BenchHub& hub, std::string head, Clock::duration every, size_t count = 512,
                 std::vector<std::string> sources = eight_addresses())
      : thread_([this, &hub, head = std::move(head), every, count, sources = std::move(sources)] {
          std::vector<std::unique_ptr<RawClient>> conns(count);
          auto open = [&](size_t i) {
            conns[i] = std::make_unique<RawClient>(hub.port, sources[i % sources.size()].c_str());
            conns[i]->send(head);
          };
          for (size_t i = 0; i < conns.size(); ++i) open(i);
          auto last_drip = Clock::now();
          while (!stop_) {
            std::vector<pollfd> fds;
            for (auto& c : conns) fds.push_back({c->fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 20);
            for (size_t i = 0; i < conns.size(); ++i)
              if (conns[i]->fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                ++reopened_;
                open(i);
              }
            if (Clock::now() - last_drip > every) {
              for (auto& c : conns) ::send(c->fd, "x", 1, MSG_NOSIGNAL);
              last_drip = Clock::now();
            }
          }
        }) {}
  ~ReopeningFlood() { stop(); }
  // Ends the flood; answers how many of its connections the hub closed.
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return reopened_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

void drip(const BenchHub& hub, int pings) {
  ReopeningFlood flood(hub, "GET /queue HTTP/1.1\r\nHost: hub\r\nX-Drip: ", 1s);
  std::this_thread::sleep_for(3s);  // every slot taken

  Pings answered = ping_one_by_one(hub, pings, "127.0.0.9");
  long reopened = flood.stop();
  std::printf("drip: 512 dripping connections from 8 addresses; pings answered within 2 s: ");
  answered.print(pings);
  std::printf("; flood connections the hub closed: %ld\n", reopened);
}

void junk(const BenchHub& hub) {
  const size_t size = 64u << 20;
  double before = hub.memory_mib("VmRSS");
  hub.proc->proc.reset_peak_memory();
  std::atomic<int> refused{0}, other{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&, i] {
      std::string source = "127.0.1." + std::to_string(i + 1);
      RawClient c(hub.port, source.c_str());
      c.send("POST /medical_records/M1/attachments HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n"
             "Content-Length: " + std::to_string(size) + "\r\n\r\n");
      std::string piece(1 << 20, 'j');
      for (size_t sent = 0; sent < size; sent += piece.size())
        if (::send(c.fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
      bool closed = false;
      std::string got = c.read_to_close(30s, closed);
      (got.rfind("HTTP/1.1 503", 0) == 0 ? refused : other)++;
    });
  for (auto& t : senders) t.join();
  std::printf("junk: 8 uploads of 64 MiB at once: hub resident %.0f MiB before, peak %.0f MiB during; "
              "refused at once %d, read whole %d\n",
              before, hub.memory_mib("VmHWM"), refused.load(), other.load());
}

// Record M1 (of Rex, of Ann), for uploads to attach to.
void add_record(const BenchHub& hub) {
  Db db = Db::open(hub.data / "kestrova.db");
  db.exec("INSERT INTO owners VALUES ('O1', 'Ann', NULL, 1);"
          "INSERT INTO pets VALUES ('P1', 'O1', 'Rex', 'dog', NULL);"
          "INSERT INTO medical_records VALUES ('M1', 'P1', NULL, 1, '[]');");
}

// A desk's upload to record M1 from `source`: `file_bytes` of file, its
// envelope sent `piece` bytes every `every`. Its answer's status ("cut (no
// answer)" when none), its time, and the envelope's size.
struct Upload {
  std::string status;
  double seconds = 0;
  size_t bytes = 0;
};
Upload paced_upload(const BenchHub& hub, const char* source, size_t file_bytes, size_t piece, Clock::duration every) {
  std::string file(file_bytes, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 % 251);
  std::string body = seal(nlohmann::json{{"filename", "scan.bin"}, {"content_base64", base64_encode(file)}}.dump());
  auto t0 = Clock::now();
  RawClient c(hub.port, source);
  c.send("POST /medical_records/M1/attachments HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  for (size_t at = 0; at < body.size(); at += piece) {
    if (::send(c.fd, body.data() + at, std::min(piece, body.size() - at), MSG_NOSIGNAL) < 0) break;
    std::this_thread::sleep_for(every);
  }
  bool closed = false;
  std::string got = c.read_to_close(20s, closed);
  return {got.empty() ? "cut (no answer)" : got.substr(9, 3), std::chrono::duration<double>(Clock::now() - t0).count(),
          body.size()};
}

void reopen(const BenchHub& hub, int pings) {
  add_record(hub);
  ReopeningFlood flood(hub,
                       "POST /medical_records/M1/attachments HTTP/1.1\r\nHost: hub\r\n"
                       "Content-Type: application/json\r\nContent-Length: 75000000\r\n\r\n{",
                       100ms);
  std::this_thread::sleep_for(3s);  // every slot taken

  Upload up;
  std::thread upload([&] { up = paced_upload(hub, "127.0.0.9", 2 * 1024 * 1024, 50 * 1024, 50ms); });

  Pings answered = ping_one_by_one(hub, pings, "127.0.0.10");
  upload.join();
  long reopened = flood.stop();
  std::printf("reopen: 512 connections dripping bodies from 8 addresses, reopened at once; upload of 5.6 MB at 1 MB/s: "
              "%s in %.1f s; pings answered within 2 s: ",
              up.status.c_str(), up.seconds);
  answered.print(pings);
  std::printf("; flood connections the hub closed: %ld\n", reopened);
}

void heads(const BenchHub& hub) {
  add_record(hub);
  std::vector<std::string> sources;
  for (int i = 1; i <= 249; ++i) sources.push_back("127.0.3." + std::to_string(i));
  ReopeningFlood flood(hub, "GET /sync/pull HTTP/1.1\r\nHost: hub\r\nX-Pad: " + std::string(2000, 'p'), 1s, 249,
                       sources);
  std::this_thread::sleep_for(3s);  // every slot taken

  // The desk: pulls and pings in turn on one client, as its monitor does.
  TestApp desk;
  desk.lock()->run("UPDATE network_config SET mode = 'spoke', hub_ip = '127.0.0.1', hub_port = ?1, auth_token = ?2",
                   {int64_t{hub.port}, kHubToken});
  NetworkConfig config = load_network_config(desk.lock().db());
  int pulls = 0, pulled = 0, pings = 0, pinged = 0;
  std::map<std::string, int> failures;
  auto until = Clock::now() + 30s;
  std::thread desk_work([&] {
    HttpClient client(pull_limits());
    while (Clock::now() < until) {
      ++pulls;
      if (auto failed = failure(pull_from_hub(nullptr, *desk.rt.state.db, client, [](const std::string&) {}, nullptr)))
        ++failures[*failed];
      else
        ++pulled;
      bool answered = false;
      ++pings;
      ping_hub(client, config, "DESK-0001", answered);
      pinged += answered;
      std::this_thread::sleep_for(200ms);
    }
  });

  // 1,000 KB of file, about 2.7 MB of envelope, at 100 KB/s.
  Upload up = paced_upload(hub, "127.0.0.1", 1000 * 1000, 10 * 1000, 100ms);
  desk_work.join();
  long reopened = flood.stop();
  std::printf("heads: 249 addresses reopening 2 KB partial heads at cap 64; upload of %.1f MB at 100 KB/s: %s in %.1f s; "
              "in 30 s pulls completed %d of %d, pings unanswered %d of %d; flood connections the hub closed: %ld\n",
              up.bytes / 1e6, up.status.c_str(), up.seconds, pulled, pulls,
              pings - pinged, pings, reopened);
  for (const auto& [text, n] : failures) std::printf("  pull failed %d times: %s\n", n, text.c_str());
}

void junk21(const BenchHub& hub) {
  const size_t size = 21'000'000;
  std::this_thread::sleep_for(500ms);
  double before = hub.memory_mib("VmRSS");
  hub.proc->proc.reset_peak_memory();
  std::atomic<long> bodies{0}, refused{0};
  auto until = Clock::now() + 10s;
  std::string junk(size, 'j');
  std::vector<std::thread> senders;
  for (int i = 0; i < 64; ++i)
    senders.emplace_back([&, i] {
      std::string source = "127.0.2." + std::to_string(i % 8 + 1);
      std::string head = "POST /medical_records/M1/attachments HTTP/1.1\r\nHost: hub\r\n"
                         "Content-Type: application/json\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
      while (Clock::now() < until) {
        RawClient c(hub.port, source.c_str());
        std::thread sending([&] {
          if (::send(c.fd, head.data(), head.size(), MSG_NOSIGNAL) > 0)
            ::send(c.fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        });
        bool closed = false;
        std::string got = c.read_to_close(30s, closed);
        ::shutdown(c.fd, SHUT_RDWR);
        sending.join();
        ++bodies;
        refused += got.rfind("HTTP/1.1 503", 0) == 0;
      }
    });
  for (auto& t : senders) t.join();
  double peak = hub.memory_mib("VmHWM"), right_after = hub.memory_mib("VmRSS");
  std::this_thread::sleep_for(30s);
  std::printf("junk21: 64 connections sending 21 MB bodies that never open for 10 s (%ld bodies, %ld refused 503): "
              "hub resident %.0f MiB before, peak %.0f MiB, %.0f MiB right after, %.0f MiB 30 s after\n",
              bodies.load(), refused.load(), before, peak, right_after, hub.memory_mib("VmRSS"));
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  std::string what = argc > 1 ? argv[1] : "";
  std::printf("program: %s\n", KESTROVA_BIN);
  if (what.empty() || what == "drip") {
    BenchHub hub;
    drip(hub, 100);
  }
  if (what.empty() || what == "junk") {
    BenchHub hub;
    junk(hub);
  }
  if (what.empty() || what == "reopen") {
    BenchHub hub;
    reopen(hub, 100);
  }
  if (what.empty() || what == "junk21") {
    BenchHub hub;
    junk21(hub);
  }
  if (what.empty() || what == "heads") {
    setenv("KESTROVA_HTTP_MAX_CONNECTIONS", "64", 1);
    BenchHub hub;
    unsetenv("KESTROVA_HTTP_MAX_CONNECTIONS");
    heads(hub);
  }
  return 0;
}
