// The hub under floods and hostile peers. Against the real program with
// short time-outs: idle connections give up their slots, and at the cap
// floods give way to real clients and the hub keeps serving; one client
// address holds at most a quarter of them, a request
// must arrive whole within its deadline and a body at the low-speed rule's
// pace, bodies share one memory budget by what their buffers hold, the device
// list stays bounded. In this process:
// a refused request costs no password hash, snapshots take turns, and a
// spoke waits for its turn as long as the hub keeps it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/base64.h"
#include "core/http_client.h"
#include "core/password.h"
#include "hub/server.h"
#include "hub/snapshot_gate.h"
#include "hub_client.h"
#include "core/network_config.h"
#include "spoke/probe.h"
#include "spoke/pull.h"

using namespace kestrova;
using namespace kestrova::test;
using namespace std::chrono_literals;

namespace {

// Cap 16 unless `cap` says otherwise, so an address holds a quarter; a
// request's deadline is twice the body time-out, 2 s unless `body_ms` says
// otherwise; a new connection may stay idle for 30 s.
struct LimitedHub {
  TempDir tmp;
  uint16_t port = free_port();
  fs::path data;
  std::unique_ptr<Process> proc;
  Headless shell;

  explicit LimitedHub(const std::string& body_ms = "1000", const std::string& cap = "16") {
    data = prepare_hub_folder(tmp.path, port);
    proc = std::make_unique<Process>(std::vector<std::string>{KESTROVA_BIN, "--headless", "--port", "0"},
                                     std::map<std::string, std::string>{{"XDG_DATA_HOME", tmp.path.string()},
                                                                        {"TMPDIR", tmp.path.string()},
                                                                        {"KESTROVA_HEADLESS_KEY", kHeadlessKey},
                                                                        {"KESTROVA_HTTP_MAX_CONNECTIONS", cap},
                                                                        {"KESTROVA_HTTP_HEADER_MS", "30000"},
                                                                        {"KESTROVA_HTTP_IDLE_MS", "30000"},
                                                                        {"KESTROVA_HTTP_BODY_MS", body_ms}});
    shell = wait_for_headless(*proc, kHeadlessKey);
  }

  // Record M1 (of Rex, of Ann), for uploads to attach to.
  void add_record() {
    Db::open(data / "kestrova.db")
        .exec("INSERT INTO owners VALUES ('O1', 'Ann', NULL, 1);"
              "INSERT INTO pets VALUES ('P1', 'O1', 'Rex', 'dog', NULL);"
              "INSERT INTO medical_records VALUES ('M1', 'P1', NULL, 1, '[]');");
  }

  nlohmann::json devices() {
    return shell.call("get_connected_devices", nlohmann::json::object())["ok"];
  }
};

// A sealed ping; the hub reads nothing of its body but the envelope.
std::string ping_request(const std::string& headers, bool close = true, const std::string& plain = R"({"ping":true})") {
  std::string body = seal(plain);
  return "GET /queue HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n" + body;
}

// The status line of a sealed ping sent from `source`.
std::string ping_from(uint16_t port, const char* source, const std::string& headers = "",
                      std::chrono::milliseconds limit = 10s) {
  RawClient c(port, source);
  c.send(ping_request(headers));
  bool closed = false;
  return c.read_to_close(limit, closed).substr(0, 12);
}

// `count` connections from 127.0.0.2 to 127.0.0.9, each opened with
// `head` and reopened the moment the hub closes it; `turn` gets those left
// open at each turn of the loop (which waits up to 20 ms for a close).
// Stopped and joined when it goes out of scope.
class ReopeningFlood {
 public:
  using Turn = std::function<void(const std::vector<RawClient*>& open)>;
  ReopeningFlood(uint16_t port, size_t count, std::string head, Turn turn = {})
      : thread_([this, port, count, head = std::move(head), turn = std::move(turn)] {
          static const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                          "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
          std::vector<std::unique_ptr<RawClient>> conns(count);
          std::vector<pollfd> fds(count);
          std::vector<RawClient*> open;
          while (!stop_) {
            open.clear();
            for (size_t i = 0; i < count; ++i) {
              if (!conns[i] || (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                reopened_ += conns[i] != nullptr;
                conns[i] = std::make_unique<RawClient>(port, sources[i % 8]);
                conns[i]->send(head);
              } else {
                open.push_back(conns[i].get());
              }
              fds[i] = {conns[i]->fd, POLLIN, 0};
            }
            if (turn) turn(open);
            ::poll(fds.data(), fds.size(), 20);
          }
        }) {}
  ~ReopeningFlood() { stop(); }
  // How many of its connections the hub closed so far.
  long reopened() const { return reopened_; }
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return reopened_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

TEST(HubLimits, FloodsOfConnectionsLeaveRoomForRealClients) {
  LimitedHub hub;
  ASSERT_NE(hub.shell.url, "") << hub.proc->read_stderr();

  // Idle connections: the longest-idle give their slots to new ones, so a
  // spoke's request is served from the flooding address and from another.
  {
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawClient>(hub.port, "127.0.0.1"));
    EXPECT_EQ(ping_from(hub.port, "127.0.0.1"), "HTTP/1.1 200");
    EXPECT_EQ(ping_from(hub.port, "127.0.0.2"), "HTTP/1.1 200");
  }

  // Bodies dripped a byte at a time, each byte within the body time-out:
  // one address gets a quarter of the slots (its oldest give way to its
  // newer ones, none of them admitted), and those it holds are closed, as
  // slower than the low-speed rule.
  {
    std::vector<std::unique_ptr<RawClient>> drip;
    for (int i = 0; i < 8; ++i) {
      drip.push_back(std::make_unique<RawClient>(hub.port, "127.0.0.3"));
      drip.back()->send(
          "POST /owners HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{");
    }
    std::atomic<bool> stop{false};
    std::thread dripping([&] {
      for (int i = 0; i < 100 && !stop; ++i) {
        for (auto& c : drip) ::send(c->fd, "x", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(200ms);
      }
    });
    EXPECT_EQ(ping_from(hub.port, "127.0.0.4"), "HTTP/1.1 200");
    for (auto& c : drip) {
      bool closed = false;
      EXPECT_EQ(c->read_to_close(8s, closed), "");
      EXPECT_TRUE(closed);
    }
    stop = true;
    dripping.join();
  }

  // A device flood through one kept-alive connection: at most 1,000 devices
  // are kept, an id over 128 bytes or with a control byte is served but not
  // recorded, and of two X-Machine-ID headers the first counts.
  {
    RawClient flood(hub.port);
    std::string requests;
    for (int i = 0; i < 1100; ++i) requests += ping_request("X-Machine-ID: DEV-" + std::to_string(i) + "\r\n", false);
    requests += ping_request("X-Machine-ID: FIRST-0001\r\nX-Machine-ID: SECOND-001\r\n", false);
    requests += ping_request("X-Machine-ID: " + std::string(129, 'L') + "\r\n", false);
    requests += ping_request("X-Machine-ID: ESC\x1b" "ID\r\n", false);
    requests += ping_request("X-Machine-ID: DEL\x7f" "ID\r\n", true);
    std::thread sending([&] { flood.send(requests); });  // the answers are read meanwhile
    bool closed = false;
    std::string answers = flood.read_to_close(60s, closed);
    sending.join();
    size_t served = 0;
    for (size_t at = answers.find("HTTP/1.1 200"); at != std::string::npos; at = answers.find("HTTP/1.1 200", at + 1))
      ++served;
    EXPECT_EQ(served, 1104u);
    auto d = hub.devices();
    EXPECT_EQ(d["total_count"], 1000);
    std::set<std::string> codes(d["device_codes"].begin(), d["device_codes"].end());
    EXPECT_TRUE(codes.count("FIRST-0001"));
    EXPECT_FALSE(codes.count("SECOND-001"));
    for (const auto& code : codes) {
      EXPECT_LE(code.size(), 128u);
      EXPECT_EQ(code.find_first_of("\x1b\x7f\xff"), std::string::npos) << code;
    }
  }
}

// Connections dripping a header from eight addresses, reopened as soon as
// they are closed, hold every slot: at the cap the oldest of them gives
// way to a newcomer, so a spoke's ping gets in and is answered.
TEST(HubLimits, ADripFloodFromManyAddressesLeavesRoomForPings) {
  LimitedHub hub;
  ASSERT_NE(hub.shell.url, "") << hub.proc->read_stderr();
  static const char* sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                                  "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"};
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread flood([&] {
    std::vector<std::unique_ptr<RawClient>> drip(16);  // the cap, two an address
    while (!stop) {
      for (size_t i = 0; i < drip.size(); ++i) {
        pollfd p{drip[i] ? drip[i]->fd : -1, POLLIN, 0};
        bool gone = !drip[i] || (::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)));
        if (gone) {
          bool again = drip[i] != nullptr;
          drip[i] = std::make_unique<RawClient>(hub.port, sources[i % 8]);
          drip[i]->send("GET /queue HTTP/1.1\r\nHost: hub\r\nX-Drip: ");
          reopened += again;
        } else {
          ::send(drip[i]->fd, "x", 1, MSG_NOSIGNAL);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // Each ping comes once the flood holds every slot again, takes one of its
  // slots, and is answered.
  for (int i = 0; i < 6; ++i) {
    for (auto until = std::chrono::steady_clock::now() + 5s; reopened < i && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(i ? 100ms : 500ms);
    EXPECT_EQ(ping_from(hub.port, i < 5 ? "127.0.0.9" : "127.0.0.1"), "HTTP/1.1 200") << i;
  }
  for (auto until = std::chrono::steady_clock::now() + 5s; reopened < 6 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  stop = true;
  flood.join();
  EXPECT_GE(reopened, 6);
}

// A flood far over the cap (128 here) from eight addresses: each of its
// connections sends the head of a write and a byte, and is reopened the
// moment the hub closes it, so connections end all the time while
// newcomers need their slots. The hub never stops serving: pings sent one
// after another throughout (a thousand of its connections closed, sixty
// pings at least) are each answered, and SIGTERM ends it in the middle of
// the flood.
TEST(HubLimits, AReopeningFloodNeverStopsTheHubAndSigtermEndsIt) {
  LimitedHub hub("10000", "128");
  ASSERT_NE(hub.shell.url, "") << hub.proc->read_stderr();
  ReopeningFlood flood(hub.port, 400,
                       "POST /owners HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n"
                       "Content-Length: 100000\r\n\r\n{");
  std::atomic<bool> stop{false};
  std::mutex counted;
  int pings = 0, answered = 0;  // a ping still waiting is in neither
  std::thread pinging([&] {
    while (!stop) {
      // A hub that stopped serving answers none: the wait only ends the ping.
      bool ok = ping_from(hub.port, "127.0.0.10", "", 30s) == "HTTP/1.1 200";
      {
        std::lock_guard<std::mutex> g(counted);
        ++pings;
        answered += ok;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  auto ping_count = [&] {
    std::lock_guard<std::mutex> g(counted);
    return pings;
  };
  EXPECT_TRUE(until([&] { return flood.reopened() >= 1000 && ping_count() >= 60; }, 300s))
      << flood.reopened() << " connections closed, " << ping_count() << " pings";
  int sent, got;
  {
    std::lock_guard<std::mutex> g(counted);
    sent = pings;
    got = answered;
  }
  hub.proc->signal(SIGTERM);
  int code = hub.proc->wait(30s);
  if (code == -1) {  // frozen: only a kill ends it, and with it the clients' waits
    hub.proc->signal(SIGKILL);
    hub.proc->wait(5s);
  }
  stop = true;
  pinging.join();
  EXPECT_GE(flood.stop(), 1000);
  EXPECT_EQ(code, 0);
  EXPECT_GE(sent, 60);
  EXPECT_EQ(got, sent) << "pings answered of those sent";
}

// A flood holds every slot with bodies that keep about 1.1 KB/s and never
// end (100 KB declared, a 10 s deadline), from eight addresses, each
// reopened the moment the hub closes it. A desk's request on its way is
// never taken for one of them: a ping sent whole, its head and body 30 ms
// apart, at 20 KB/s, or with a body over 1 KB at 1.5 KB/s, is answered
// each time, and the desk's address is never refused.
TEST(HubLimits, APacedFloodLeavesEveryRequestOnItsWayAlone) {
  LimitedHub hub("5000");
  ASSERT_NE(hub.shell.url, "") << hub.proc->read_stderr();
  const std::string piece(110, 'x');
  auto next = std::chrono::steady_clock::now();
  std::atomic<int> paced{0};  // its rounds of pieces
  ReopeningFlood flood(hub.port, 16,  // the cap
                       "POST /owners HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n"
                       "Content-Length: 100000\r\n\r\n" + piece,
                       [&](const std::vector<RawClient*>& open) {
                         if (std::chrono::steady_clock::now() < next) return;
                         next += 100ms;
                         for (RawClient* c : open) c->send(piece);
                         ++paced;
                       });
  ASSERT_TRUE(until([&] { return paced >= 15; }));  // every slot paced for a while

  const std::string ping = ping_request(""),
                    padded = ping_request("", true, R"({"ping":true,"pad":")" + std::string(1300, ' ') + "\"}");
  // At a pace kept on average, however late a busy machine wakes the sender.
  auto in_pieces = [](RawClient& c, const std::string& bytes, size_t piece, std::chrono::milliseconds every) {
    auto at_time = std::chrono::steady_clock::now();
    for (size_t at = 0; at < bytes.size(); at += piece) {
      c.send(bytes.substr(at, piece));
      std::this_thread::sleep_until(at_time += every);
    }
  };
  struct Shape {
    const char* what;
    std::function<void(RawClient&)> send;
  } shapes[] = {
      {"whole", [&](RawClient& c) { c.send(ping); }},
      {"head and body 30 ms apart",
       [&](RawClient& c) {
         size_t body = ping.find("\r\n\r\n") + 4;
         c.send(ping.substr(0, body));
         std::this_thread::sleep_for(30ms);
         c.send(ping.substr(body));
       }},
      {"at 20 KB/s", [&](RawClient& c) { in_pieces(c, ping, 20, 1ms); }},
      {"a body over 1 KB at 1.5 KB/s", [&](RawClient& c) { in_pieces(c, padded, 150, 100ms); }},
  };
  for (const Shape& shape : shapes)
    for (int i = 0; i < 3; ++i) {
      RawClient desk(hub.port, "127.0.0.10");
      shape.send(desk);
      bool closed = false;
      EXPECT_EQ(desk.read_to_close(5s, closed).substr(0, 12), "HTTP/1.1 200") << shape.what << " " << i;
    }
  // Each request took a flood body's slot: the flood sees it closed.
  EXPECT_TRUE(until([&] { return flood.reopened() >= 12; })) << flood.reopened();
  flood.stop();
}

// Request bodies share one budget, twice the largest a route takes,
// charged by what their buffers hold: two junk uploads that sent 64 MiB and go
// on at the low-speed rule's pace hold nearly all of it, so a third is
// refused as soon as its bytes pass what is left (the hub never holds
// them), a ping still goes through, and a closed one's share comes back.
TEST(HubLimits, JunkUploadsShareOneMemoryBudget) {
  LimitedHub hub;
  ASSERT_NE(hub.shell.url, "") << hub.proc->read_stderr();
  const std::string head = "POST /medical_records/M1/attachments HTTP/1.1\r\nHost: hub\r\n"
                           "Content-Type: application/json\r\nContent-Length: 75000000\r\n\r\n";
  const std::string junk(64 * 1024 * 1024, 'j');
  // Each sends its 64 MiB, then 4 KiB every 200 ms until told to stop.
  struct Holder {
    RawClient conn;
    std::atomic<bool> sent{false}, pacing{true};
    std::thread sending;
    Holder(uint16_t port, const std::string& bytes) : conn(port, "127.0.0.5") {
      sending = std::thread([this, &bytes] {
        conn.send(bytes);
        sent = true;
        while (pacing) {
          conn.send(std::string(4096, 'j'));
          std::this_thread::sleep_for(200ms);
        }
      });
    }
    ~Holder() {
      pacing = false;
      sending.join();
    }
  };
  const std::string first_bytes = head + junk;
  auto first = std::make_unique<Holder>(hub.port, first_bytes);
  auto second = std::make_unique<Holder>(hub.port, first_bytes);
  // Both sent, and every byte of them read by the hub.
  ASSERT_TRUE(until([&] {
    return first->sent && second->sent && unread_by_peer(first->conn.fd) == 0 && unread_by_peer(second->conn.fd) == 0;
  }));
  for (int i = 0; i < 2; ++i) {
    RawClient more(hub.port, "127.0.0.6");
    std::thread sending([&] { more.send(head + std::string(24 * 1024 * 1024, 'm')); });
    bool closed = false;
    EXPECT_EQ(more.read_to_close(5s, closed).substr(0, 12), "HTTP/1.1 503") << i;
    sending.join();
  }
  EXPECT_EQ(ping_from(hub.port, "127.0.0.7"), "HTTP/1.1 200");
  const std::string first_at_hub = peer_end(first->conn.fd);
  first.reset();
  ASSERT_TRUE(until([&] { return !peer_end_now(first_at_hub).held; })) << "the hub let the first go";
  // The hub takes every byte of a third, and answers nothing: the first's
  // share came back.
  RawClient again(hub.port, "127.0.0.6");
  again.send(head + std::string(24 * 1024 * 1024, 'a'));
  EXPECT_TRUE(until([&] { return unread_by_peer(again.fd) <= 0; }));
  bool closed = false;
  EXPECT_EQ(again.read_to_close(300ms, closed), "");
  EXPECT_FALSE(closed);
}

// A flood holds every slot: two connections announce 75 MB uploads and
// drip a byte every 200 ms, the others drip headers from eight addresses,
// each reopened as soon as the hub closes it. A spoke's upload sent at a
// steady rate meanwhile is neither refused for memory (the drippers hold
// only what they sent, and give way under the low-speed rule) nor closed to
// make room (it is making progress, the flood is not): it is taken whole.
TEST(HubLimits, AFloodLeavesAnUploadAtASteadyRateAlone) {
  LimitedHub hub;
  ASSERT_NE(hub.shell.url, "") << hub.proc->read_stderr();
  hub.add_record();
  static const char* sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                                  "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"};
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread flood([&] {
    std::vector<std::unique_ptr<RawClient>> drip(16);  // the cap
    int round = 0;
    while (!stop) {
      for (size_t i = 0; i < drip.size(); ++i) {
        pollfd p{drip[i] ? drip[i]->fd : -1, POLLIN, 0};
        bool gone = !drip[i] || (::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)));
        if (gone) {
          reopened += drip[i] != nullptr;
          drip[i] = std::make_unique<RawClient>(hub.port, sources[i % 8]);
          drip[i]->send(i < 2 ? "POST /medical_records/M1/attachments HTTP/1.1\r\nHost: hub\r\n"
                                "Content-Type: application/json\r\nContent-Length: 75000000\r\n\r\n{"
                              : "GET /queue HTTP/1.1\r\nHost: hub\r\nX-Drip: ");
        } else if (i >= 2 || round % 10 == 0) {
          ::send(drip[i]->fd, "x", 1, MSG_NOSIGNAL);
        }
      }
      ++round;
      std::this_thread::sleep_for(20ms);
    }
  });
  for (auto until = std::chrono::steady_clock::now() + 5s; reopened < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);

  // 2 MiB of file, about 5.6 MB of envelope, sent at 2.5 MB/s.
  std::string file(2 * 1024 * 1024, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 % 251);
  std::string body = seal(nlohmann::json{{"filename", "scan.bin"}, {"content_base64", base64_encode(file)}}.dump());
  RawClient upload(hub.port, "127.0.0.9");
  upload.send("POST /medical_records/M1/attachments HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n"
              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  for (size_t at = 0; at < body.size(); at += 50 * 1024) {
    upload.send(body.substr(at, 50 * 1024));
    std::this_thread::sleep_for(20ms);
  }
  bool closed = false;
  std::string answer = upload.read_to_close(10s, closed);
  stop = true;
  flood.join();
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, 200);
  std::ifstream in(hub.data / "attachments" / "M1" / "scan.bin", std::ios::binary);
  std::string stored(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(stored.size(), file.size());
  EXPECT_TRUE(stored == file);
  EXPECT_GE(reopened, 4);  // the flood went on throughout
}

// A flood holds every slot with connections from eight addresses that
// announce 75 MB uploads and drip a byte every 20 ms, each reopened the
// moment the hub closes it, so all of them stay young. A connection is
// judged by what it has done, not by its youth: a desk's upload sent at
// about 100 KB/s meanwhile is taken whole (neither closed to make room nor
// refused for memory), the desk's pulls and pings on its kept-alive
// connection succeed, and so does a ping from a new address.
TEST(HubLimits, AReopeningBodyFloodLeavesAnUploadAndADeskAlone) {
  LimitedHub hub("5000");  // the upload's deadline: 10 s
  ASSERT_NE(hub.shell.url, "") << hub.proc->read_stderr();
  hub.add_record();
  ReopeningFlood flood(hub.port, 16,  // the cap
                       "POST /medical_records/M1/attachments HTTP/1.1\r\nHost: hub\r\n"
                       "Content-Type: application/json\r\nContent-Length: 75000000\r\n\r\n{",
                       [](const std::vector<RawClient*>& open) {
                         for (RawClient* c : open) c->send("x");
                       });
  for (auto until = std::chrono::steady_clock::now() + 5s;
       flood.reopened() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);

  // The desk: pulls and pings on one client, as its monitor does.
  TestApp desk;
  desk.lock()->run("UPDATE network_config SET mode = 'spoke', hub_ip = '127.0.0.1', hub_port = ?1, auth_token = ?2",
                   {int64_t{hub.port}, kHubToken});
  NetworkConfig config = load_network_config(desk.lock().db());
  std::atomic<bool> uploaded{false};
  std::vector<std::string> desk_failures;
  int rounds = 0;
  std::thread desk_work([&] {
    HttpClient client(pull_limits());
    while (!uploaded || rounds < 3) {
      if (auto failed = failure(pull_from_hub(nullptr, *desk.rt.state.db, client, [](const std::string&) {}, nullptr)))
        desk_failures.push_back("pull " + std::to_string(rounds) + ": " + *failed);
      bool answered = false;
      auto r = ping_hub(client, config, "DESK-0001", answered);
      if (!answered) desk_failures.push_back("ping " + std::to_string(rounds) + ": " + r.error);
      ++rounds;
      std::this_thread::sleep_for(50ms);
    }
  });

  // 96 KiB of file, about 260 KB of envelope, 10 KB every 100 ms.
  std::string file(96 * 1024, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 % 251);
  std::string body = seal(nlohmann::json{{"filename", "scan.bin"}, {"content_base64", base64_encode(file)}}.dump());
  RawClient upload(hub.port, "127.0.0.10");
  upload.send("POST /medical_records/M1/attachments HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n"
              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  int pings = 0, pings_answered = 0;
  for (size_t at = 0; at < body.size(); at += 10 * 1024) {
    upload.send(body.substr(at, 10 * 1024));
    if (at % (100 * 1024) == 0) {  // a ping from a new address now and then
      ++pings;
      pings_answered += ping_from(hub.port, "127.0.0.11") == "HTTP/1.1 200";
    }
    std::this_thread::sleep_for(100ms);
  }
  bool closed = false;
  std::string answer = upload.read_to_close(10s, closed);
  uploaded = true;
  desk_work.join();
  long reopened = flood.stop();
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, 200);
  std::ifstream in(hub.data / "attachments" / "M1" / "scan.bin", std::ios::binary);
  std::string stored(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(stored == file) << stored.size();
  EXPECT_EQ(desk_failures, std::vector<std::string>{}) << hub.proc->read_stderr();
  EXPECT_GE(rounds, 3);
  EXPECT_EQ(pings_answered, pings);
  EXPECT_GE(reopened, 16);  // the flood went on throughout, its connections closed to make room
}

// Junk bodies that never open, toward the upload route, from eight
// addresses for 6 s, of sizes from 1 to 64 MiB, in turn shaped as the
// spokes' envelopes, as envelopes with their members the other way round,
// and as no JSON at all: what their buffers hold is counted against the
// budget (144 MiB), every form is read where it lies (no copy of it
// beside the budget), and the memory of each is handed back once it is
// read, so the hub's resident memory stays within the budget and comes
// back near where it was once they are gone, whatever their sizes (which
// defeat the allocator's own threshold for giving memory back, and its
// trimming of the heaps of threads). Margins for what is not counted:
// each body's first 64 KiB and the text a reading keeps beside its
// ciphertext (64 KiB at most), the threads' stacks. No timing is asserted.
TEST(HubLimits, JunkBodiesLeaveTheHubNearItsIdleMemory) {
  LimitedHub hub;
  ASSERT_NE(hub.shell.url, "") << hub.proc->read_stderr();
  std::this_thread::sleep_for(300ms);
  double idle = static_cast<double>(hub.proc->memory_kib("VmRSS")) / 1024;
  // Eight addresses, each sending one body after another for 6 s.
  std::atomic<int> sent{0}, answered{0};
  auto until = std::chrono::steady_clock::now() + 6s;
  std::string digits;
  while (digits.size() < (1 << 20)) digits += "0123456789abcdef";
  const std::string junk(1 << 20, 'j'), nonce = digits.substr(0, 24);
  std::vector<std::thread> senders;
  for (int a = 0; a < 8; ++a)
    senders.emplace_back([&, a] {
      std::string source = "127.0.1." + std::to_string(a + 1);
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        // From 1 to 64 MiB, odd sizes among them.
        size_t size = (static_cast<size_t>(1 + (a * 23 + i * 37) % 64) << 20) + static_cast<size_t>(i) * 4099;
        // The spokes' form, the members the other way round, no JSON.
        int form = (a + i) % 3;
        std::string front = form == 0 ? R"({"nonce":")" + nonce + R"(","ciphertext":")"
                            : form == 1 ? R"({"ciphertext":")"
                                        : "";
        std::string back = form == 0 ? "\"}" : form == 1 ? R"(","nonce":")" + nonce + "\"}" : "";
        const std::string& piece = form == 2 ? junk : digits;
        size_t middle = (size - front.size() - back.size()) & ~size_t{1};
        size = front.size() + middle + back.size();
        RawClient c(hub.port, source.c_str());
        std::string head = "POST /medical_records/M1/attachments HTTP/1.1\r\nHost: hub\r\n"
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(size) +
                           "\r\nConnection: close\r\n\r\n";
        std::thread sending([&] {
          c.send(head + front);
          for (size_t at = 0; at < middle; at += piece.size())
            if (::send(c.fd, piece.data(), std::min(piece.size(), middle - at), MSG_NOSIGNAL) < 0) return;
          ::send(c.fd, back.data(), back.size(), MSG_NOSIGNAL);
        });
        bool closed = false;
        ++sent;
        if (!c.read_to_close(30s, closed).empty()) ++answered;
        ::shutdown(c.fd, SHUT_RDWR);
        sending.join();
      }
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(answered, sent);  // each refused (401 or 503), none left hanging
  double peak = static_cast<double>(hub.proc->memory_kib("VmHWM")) / 1024;
  double after = 0;
  for (int i = 0; i < 300; ++i) {  // the trim runs on a worker: up to 30 s
    after = static_cast<double>(hub.proc->memory_kib("VmRSS")) / 1024;
    if (after < idle + 64) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(after, idle + 64) << "idle " << idle << " MiB, peak " << peak << " MiB";
  EXPECT_LT(peak, idle + 144 + 16) << "idle " << idle << " MiB";
}

// The hub keeps a pull waiting for its turn up to kPullTurnWait, and the
// spoke waits that out: a turn that comes after 12 s (past what a spoke
// used to wait) still gives it its snapshot.
TEST(HubLimits, ASpokeWaitsForItsSnapshotTurnAsLongAsTheHubKeepsIt) {
  TestApp hub_app, spoke;
  hub_app.lock()->exec("INSERT INTO owners VALUES ('O-HUB', 'Ann', NULL, 1)");
  HubServer server({hub_app.rt.state.db, kHubToken, hub_app.rt.data_dir, hub_app.rt.devices, nullptr});
  uint16_t port = server.start(0, "127.0.0.1");
  spoke.lock()->run("UPDATE network_config SET mode = 'spoke', hub_ip = '127.0.0.1', hub_port = ?1, auth_token = ?2",
                    {int64_t{port}, kHubToken});
  auto a = snapshot_gate().enter(0ms, {}), b = snapshot_gate().enter(0ms, {});
  ASSERT_TRUE(a && b);
  std::thread give_back([&] {
    std::this_thread::sleep_for(12s);
    a.reset();
    b.reset();
  });
  HttpClient client(pull_limits());
  auto failed = failure(pull_from_hub(nullptr, *spoke.rt.state.db, client, [](const std::string&) {}, nullptr));
  give_back.join();
  EXPECT_EQ(failed, std::nullopt);
  EXPECT_EQ(count(spoke, "SELECT COUNT(*) FROM owners WHERE id = 'O-HUB'"), 1);
}

TEST(HubLimits, ARefusedUserRequestCostsNoPasswordHash) {
  TestApp app;
  std::string vet = app.add_user("vic", "vet");
  HubServer server({app.rt.state.db, kHubToken, app.rt.data_dir, app.rt.devices, nullptr});
  auto send = [&](const std::string& method, const std::string& target, const std::string& plain) {
    HttpRequest r{method, target, {{"content-type", "application/json"}}, seal(plain), ""};
    return server.handle(r).status;
  };
  std::string create = R"({"username":"newbie","password_clear":"Secret123","role":"staff","user_id":")";
  std::string reset = R"({"temporary_password":"Temp12345","user_id":")";
  uint64_t before = bcrypt_runs();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(send("POST", "/users", create + vet + "\"}"), 403);
    EXPECT_EQ(send("POST", "/users", create + "U-NOBODY\"}"), 403);
    EXPECT_EQ(send("PATCH", "/users/" + vet + "/reset-password", reset + vet + "\"}"), 403);
  }
  EXPECT_EQ(bcrypt_runs(), before);
  EXPECT_EQ(send("POST", "/users", create + "U-000001\"}"), 200);
  EXPECT_EQ(bcrypt_runs(), before + 1);
}

TEST(HubLimits, SnapshotsTakeTurns) {
  SnapshotGate gate(2);
  auto a = gate.enter(0ms, {}), b = gate.enter(0ms, {});
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(gate.enter(50ms, {}));
  EXPECT_FALSE(gate.enter(10s, [] { return false; }));  // the server stops: no more waiting
  a.reset();
  EXPECT_TRUE(gate.enter(0ms, {}));
}

}  // namespace

namespace {

// A name longer than the file system holds is refused like any bad name
// (400, which a spoke's replay marks done), never a failed write (500,
// which would stop its queue for ever).
TEST(HubLimits, AnAttachmentNameTheFileSystemCannotHoldIsRefused) {
  TestApp app;
  HubServer server({app.rt.state.db, kHubToken, app.rt.data_dir, app.rt.devices, nullptr});
  auto upload = [&](const std::string& name) {
    std::string plain = R"({"filename":")" + name + R"(","content_base64":"aGk="})";
    HttpRequest r{"POST", "/medical_records/M-NONE/attachments", {{"content-type", "application/json"}}, seal(plain), ""};
    return server.handle(r).status;
  };
  EXPECT_EQ(upload(std::string(256, 'a')), 400);
  EXPECT_EQ(upload(std::string(255, 'a')), 404);  // a fine name; the record is unknown
}

}  // namespace
