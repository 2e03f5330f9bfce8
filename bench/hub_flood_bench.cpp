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
//   hub_flood_bench junkmix 32 senders from 8 addresses, each sending
//                          envelope-shaped bodies of 1 to 64 MiB that never
//                          open toward the upload route, one after another,
//                          for 60 s ($KESTROVA_BENCH_FLOOD_S): in the spokes'
//                          compact form and with their members the other
//                          way round, in turn; the hub's resident memory
//                          before, its peak, and 30 s after, with where its
//                          anonymous memory lies near the peak and after
//   hub_flood_bench uploads 4 senders uploading a 25 MiB file each, one
//                          upload after another, for 30 s, in turn as a
//                          spoke sends it, in an envelope with its members
//                          the other way round, and with the upload's own
//                          members the other way round: how many were
//                          taken, the hub's resident memory before, its
//                          peak, and 30 s after
// (no argument: all, each on a fresh hub). The junk cases run each program
// of $KESTROVA_BINS (else $KESTROVA_BASE_BIN, then this build's) in turn,
// $KESTROVA_BENCH_ROUNDS times for junkmix; the others $KESTROVA_BIN.
// Figures are printed, each program's with the load; nothing is asserted.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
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

// Where a process's resident anonymous memory lies, in MiB, from its
// smaps: the main heap, the heaps of glibc's other arenas (mappings that
// begin at a multiple of their 64 MiB reach), and every other anonymous
// mapping (blocks mapped on their own, thread stacks), with how many of
// those hold 1 MiB or more. The file is read while mappings come and go,
// so a reading under churn may count one twice: near the peak it tells
// where the memory lies, not how much there is (VmHWM does).
struct AnonMemory {
  double rss = 0, heap = 0, arenas = 0, other = 0;
  int large_other = 0;

  static AnonMemory of(pid_t pid) {
    AnonMemory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    enum { Skip, Heap, Arena, Other } kind = Skip;
    while (std::getline(in, line)) {
      unsigned long from = 0, to = 0, offset = 0, inode = 0;
      char perms[8] = {}, dev[16] = {}, path[512] = {};
      int fields = std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %511s", &from, &to, perms, &offset, dev,
                               &inode, path);
      if (fields >= 6) {  // a mapping's first line; its figures follow
        if (inode != 0 || (fields == 7 && std::string(path) != "[heap]"))
          kind = Skip;
        else if (fields == 7)
          kind = Heap;
        else
          kind = from % (64ul << 20) == 0 ? Arena : Other;
        continue;
      }
      long kib = 0;
      if (std::sscanf(line.c_str(), "Rss: %ld kB", &kib) != 1) continue;
      double mib = static_cast<double>(kib) / 1024;
      m.rss += mib;
      if (kind == Heap) m.heap += mib;
      if (kind == Arena) m.arenas += mib;
      if (kind == Other) {
        m.other += mib;
        m.large_other += kib >= 1024;
      }
    }
    return m;
  }

  std::string text() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "heap %.0f, arenas %.0f, other anonymous %.0f MiB (%d of 1 MiB or more)", heap,
                  arenas, other, large_other);
    return buf;
  }
};

// 32 senders of envelope-shaped junk, 1 to 64 MiB a body, for `seconds`.
void junkmix(const BenchHub& hub, int seconds) {
  std::this_thread::sleep_for(500ms);
  double before = hub.memory_mib("VmRSS");
  hub.proc->proc.reset_peak_memory();
  // Digits enough for the largest body, dealt out from one random string.
  std::string digits(64u << 20, '0');
  std::mt19937 rng(7);
  for (auto& c : digits) c = "0123456789abcdef"[rng() & 15];
  std::atomic<long> bodies{0}, refused_400{0}, refused_401{0}, refused_503{0}, other{0};
  std::atomic<bool> flooding{true};
  AnonMemory at_peak;
  std::thread watch([&] {
    while (flooding) {
      AnonMemory now = AnonMemory::of(hub.proc->proc.pid());
      if (now.rss > at_peak.rss) at_peak = now;
      std::this_thread::sleep_for(200ms);
    }
  });
  auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> senders;
  for (int a = 0; a < 32; ++a)
    senders.emplace_back([&, a] {
      std::string source = "127.0.3." + std::to_string(a % 8 + 1);
      for (int i = 0; Clock::now() < until; ++i) {
        // From 1 to 64 MiB, odd sizes among them.
        size_t size = (static_cast<size_t>(1 + (a * 23 + i * 37) % 64) << 20) + static_cast<size_t>(i) * 4099;
        std::string nonce = digits.substr(static_cast<size_t>(a) * 24, 24);
        bool compact = (a + i) % 2 == 0;
        std::string front = compact ? "{\"nonce\":\"" + nonce + "\",\"ciphertext\":\"" : "{\"ciphertext\":\"";
        std::string back = compact ? "\"}" : "\",\"nonce\":\"" + nonce + "\"}";
        size_t hex = (size - front.size() - back.size()) & ~size_t{1};
        size = front.size() + hex + back.size();
        std::string head = "POST /medical_records/M1/attachments HTTP/1.1\r\nHost: hub\r\n"
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(size) +
                           "\r\nConnection: close\r\n\r\n" + front;
        RawClient c(hub.port, source.c_str());
        std::thread sending([&] {
          if (::send(c.fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
          for (size_t at = 0; at < hex; at += 1 << 20)
            if (::send(c.fd, digits.data() + at, std::min<size_t>(1 << 20, hex - at), MSG_NOSIGNAL) < 0) return;
          ::send(c.fd, back.data(), back.size(), MSG_NOSIGNAL);
        });
        bool closed = false;
        std::string got = c.read_to_close(30s, closed).substr(0, 12);
        (got == "HTTP/1.1 400"   ? refused_400
         : got == "HTTP/1.1 401" ? refused_401
         : got == "HTTP/1.1 503" ? refused_503
                                 : other)++;
        ++bodies;
        ::shutdown(c.fd, SHUT_RDWR);
        sending.join();
      }
    });
  for (auto& t : senders) t.join();
  flooding = false;
  watch.join();
  double peak = hub.memory_mib("VmHWM"), right_after = hub.memory_mib("VmRSS");
  std::this_thread::sleep_for(30s);
  AnonMemory after = AnonMemory::of(hub.proc->proc.pid());
  std::printf("junkmix: 32 senders of envelope-shaped bodies of 1-64 MiB for %d s (%ld bodies: %ld answered 401, "
              "%ld 400, %ld 503, %ld otherwise or not at all): hub resident %.0f MiB before, peak %.0f MiB (+%.0f), "
              "%.0f MiB right after, %.0f MiB 30 s after (+%.0f)\n  near the peak (%.0f MiB): %s\n  30 s after: %s\n",
              seconds, bodies.load(), refused_401.load(), refused_400.load(), refused_503.load(), other.load(), before,
              peak, peak - before, right_after, after.rss, after.rss - before, at_peak.rss, at_peak.text().c_str(),
              after.text().c_str());
}

// Real uploads of the largest file, in both forms of the envelope.
void uploads(const BenchHub& hub) {
  add_record(hub);
  std::this_thread::sleep_for(500ms);
  double before = hub.memory_mib("VmRSS");
  hub.proc->proc.reset_peak_memory();
  std::string file(25 << 20, '\0');
  std::mt19937 rng(11);
  for (auto& c : file) c = static_cast<char>(rng());
  // As a spoke writes it (the name first), and the other way round.
  const std::string base64 = base64_encode(file);
  const std::string plain[] = {R"({"filename":"scan.bin","content_base64":")" + base64 + "\"}",
                               R"({"content_base64":")" + base64 + R"(","filename":"scan.bin"})"};
  file.clear();
  // A fresh envelope each time (a copy is answered before it is read): as
  // a spoke sends it, with its members the other way round, or holding
  // the upload's members the other way round.
  auto envelope = [&plain](int form) {
    std::string body = seal(plain[form == 2]);
    if (form != 1) return body;
    size_t cipher = body.find(R"(","ciphertext":")");
    std::string nonce = body.substr(10, cipher - 10), hex = body.substr(cipher + 16, body.size() - cipher - 18);
    return R"({"ciphertext":")" + hex + R"(","nonce":")" + nonce + "\"}";
  };
  size_t envelope_size = seal(plain[0]).size();
  std::atomic<long> taken{0}, busy{0}, other{0};
  auto until = Clock::now() + 30s;
  std::vector<std::thread> senders;
  for (int a = 0; a < 4; ++a)
    senders.emplace_back([&, a] {
      for (int i = 0; Clock::now() < until; ++i) {
        const std::string body = envelope((a + i) % 3);
        RawClient c(hub.port, "127.0.4.1");
        std::string head = "POST /medical_records/M1/attachments HTTP/1.1\r\nHost: hub\r\n"
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
        std::thread sending([&] {
          if (::send(c.fd, head.data(), head.size(), MSG_NOSIGNAL) > 0)
            ::send(c.fd, body.data(), body.size(), MSG_NOSIGNAL);
        });
        bool closed = false;
        std::string got = c.read_to_close(60s, closed).substr(0, 12);
        ::shutdown(c.fd, SHUT_RDWR);
        sending.join();
        (got == "HTTP/1.1 200" ? taken : got == "HTTP/1.1 503" ? busy : other)++;
        if (got == "HTTP/1.1 503") std::this_thread::sleep_for(200ms);
      }
    });
  for (auto& t : senders) t.join();
  double peak = hub.memory_mib("VmHWM");
  std::this_thread::sleep_for(30s);
  std::printf("uploads: 4 senders of 25 MiB files (%.0f MiB envelopes) for 30 s: %ld taken, %ld refused 503, %ld "
              "otherwise; hub resident %.0f MiB before, peak %.0f MiB (+%.0f), %.0f MiB 30 s after\n",
              static_cast<double>(envelope_size) / (1 << 20), taken.load(), busy.load(), other.load(), before, peak,
              peak - before, hub.memory_mib("VmRSS"));
  std::printf("  30 s after: %s\n", AnonMemory::of(hub.proc->proc.pid()).text().c_str());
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
  // The junk cases: each program in turn, the load printed beside it.
  const std::string own = KESTROVA_BIN;
  auto each_program = [&own](const std::function<void(const BenchHub&)>& run) {
    for (const auto& bin : bench_programs()) {
      setenv("KESTROVA_BIN", bin.c_str(), 1);
      std::printf("%s (load %.1f)\n", bin.c_str(), load_average());
      std::fflush(stdout);
      {
        BenchHub hub;
        run(hub);
      }
      std::fflush(stdout);
    }
    setenv("KESTROVA_BIN", own.c_str(), 1);
  };
  if (what.empty() || what == "junk") each_program(junk);
  if (what.empty() || what == "reopen") {
    BenchHub hub;
    reopen(hub, 100);
  }
  if (what.empty() || what == "junk21") each_program(junk21);
  if (what.empty() || what == "junkmix") {
    int seconds = 60, rounds = 1;
    if (const char* s = std::getenv("KESTROVA_BENCH_FLOOD_S")) seconds = std::max(1, std::atoi(s));
    if (const char* r = std::getenv("KESTROVA_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
    for (int r = 0; r < rounds; ++r) each_program([seconds](const BenchHub& hub) { junkmix(hub, seconds); });
  }
  if (what.empty() || what == "heads") {
    setenv("KESTROVA_HTTP_MAX_CONNECTIONS", "64", 1);
    BenchHub hub;
    unsetenv("KESTROVA_HTTP_MAX_CONNECTIONS");
    heads(hub);
  }
  if (what.empty() || what == "uploads") each_program(uploads);
  return 0;
}
