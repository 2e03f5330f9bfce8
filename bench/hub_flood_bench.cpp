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
// (no argument: both, each on a fresh hub). Run it against another build's
// program with $KESTROVA_BIN. Figures are printed; nothing is asserted.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/http_server.h"
#include "bench_hub.h"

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

void drip(const BenchHub& hub, int pings) {
  static const char* sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                                  "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"};
  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  std::thread flood([&] {
    std::vector<std::unique_ptr<RawClient>> conns(512);
    auto open = [&](size_t i) {
      conns[i] = std::make_unique<RawClient>(hub.port, sources[i % 8]);
      conns[i]->send("GET /queue HTTP/1.1\r\nHost: hub\r\nX-Drip: ");
    };
    for (size_t i = 0; i < conns.size(); ++i) open(i);
    auto last_drip = Clock::now();
    while (!stop) {
      std::vector<pollfd> fds;
      for (auto& c : conns) fds.push_back({c->fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      for (size_t i = 0; i < conns.size(); ++i)
        if (conns[i]->fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          ++reopened;
          open(i);
        }
      if (Clock::now() - last_drip > 1s) {
        for (auto& c : conns) ::send(c->fd, "x", 1, MSG_NOSIGNAL);
        last_drip = Clock::now();
      }
    }
  });
  std::this_thread::sleep_for(3s);  // every slot taken

  int answered = 0;
  std::vector<double> ms;
  for (int i = 0; i < pings; ++i) {
    auto t0 = Clock::now();
    RawClient c(hub.port, "127.0.0.9");
    c.send(ping_request());
    bool closed = false;
    std::string got = c.read_to_close(2s, closed);
    if (got.rfind("HTTP/1.1 200", 0) == 0) {
      ++answered;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  stop = true;
  flood.join();
  std::sort(ms.begin(), ms.end());
  std::printf("drip: 512 dripping connections from 8 addresses; pings answered within 2 s: %d of %d", answered, pings);
  if (!ms.empty()) std::printf(" (median %.1f ms, slowest %.1f ms)", ms[ms.size() / 2], ms.back());
  std::printf("; flood connections the hub closed: %ld\n", reopened.load());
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
  return 0;
}
