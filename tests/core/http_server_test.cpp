// The HTTP server core on loopback: body limits and early answers from the
// head, streamed answers, blocking handlers, the connection cap and the
// time-outs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/http_server.h"
#include "support/process.h"
#include "support/test_support.h"

using namespace kestrova;
using kestrova::test::http_request;
using kestrova::test::RawClient;
using kestrova::test::unread_by_peer;
using kestrova::test::until;
using namespace std::chrono_literals;

namespace {

std::string url(uint16_t port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

HttpResponse text(std::string body) { return {200, "text/plain", {}, std::move(body), {}}; }

// Bodies up to 100 bytes, 1000 for /big; /early is answered 401 from its head.
HttpServerOptions limits_from_the_head() {
  HttpServerOptions o;
  o.body_limit = 100;
  o.on_head = [](const HttpRequest& head, size_t& limit) -> std::optional<HttpResponse> {
    if (head.target == "/big") limit = 1000;
    if (head.target == "/early") return HttpResponse{401, "", {}, "", {}};
    return std::nullopt;
  };
  return o;
}

TEST(HttpServer, BodyLimitsAndEarlyAnswersFromTheHead) {
  std::atomic<int> handled{0};
  HttpServerOptions o = limits_from_the_head();
  HttpServer s([&](const HttpRequest& r) { ++handled; return text(r.method + " " + std::to_string(r.body.size())); }, o);
  uint16_t port = s.start("127.0.0.1", 0);

  struct Case {
    std::string method, path;
    size_t size;
    long status;
    std::string body;
  } cases[] = {
      {"POST", "/small", 100, 200, "POST 100"},
      {"POST", "/small", 101, 413, "Request body too large"},
      {"POST", "/big", 1000, 200, "POST 1000"},
      {"POST", "/big", 1001, 413, "Request body too large"},
      {"GET", "/small", 20, 200, "GET 20"},  // a GET may carry a body
      {"POST", "/early", 10, 401, ""},
  };
  for (const auto& c : cases) {
    auto r = http_request(c.method, url(port, c.path), std::string(c.size, 'x'));
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.size;
    EXPECT_EQ(r.body, c.body) << c.path << " " << c.size;
  }
  EXPECT_EQ(handled, 3);

  // A chunked body is held to the same limit as it arrives.
  RawClient raw(port);
  raw.send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, 'y') +
           "\r\n1\r\nz\r\n0\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(raw.read_to_close(5s, closed).substr(0, 12), "HTTP/1.1 413");
  EXPECT_TRUE(closed);
}

// One answer with a length from a kept-alive connection: its status line
// and body ("" when none came in time). Bytes read past it (the next answer,
// when two come in one read) are kept in `rest` for the next call.
std::pair<std::string, std::string> read_answer(RawClient& c, std::string& rest, bool head_only = false) {
  std::string got = std::move(rest);
  rest.clear();
  auto end = std::chrono::steady_clock::now() + 5s;
  size_t head_end = std::string::npos, want = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
      auto at = got.find("Content-Length: ");
      if (at > head_end) at = std::string::npos;  // the next answer's
      want = head_only || at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
    }
    if (head_end != std::string::npos && got.size() >= head_end + 4 + want) break;
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (head_end == std::string::npos) return {"", ""};
  if (got.size() > head_end + 4 + want) rest = got.substr(head_end + 4 + want);
  return {got.substr(0, got.find("\r\n")), got.substr(head_end + 4, want)};
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The worker that answered a request may read the connection's next one
// itself when it follows at once: the same answers, limits and early
// answers as when the I/O thread reads it, whatever the timing.
TEST(HttpServer, RequestsRightAfterAnAnswerOnAKeptAliveConnection) {
  HttpServerOptions o = limits_from_the_head();
  HttpServer s([&](const HttpRequest& r) { return text(r.method + " " + std::to_string(r.body.size())); }, o);
  uint16_t port = s.start("127.0.0.1", 0);

  struct Step {
    std::string send, later;  // `later` follows `send` after a pause
    std::string status, body;
    bool head_only = false;
  };
  const std::string ok = "HTTP/1.1 200 OK";
  std::vector<Step> steps = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "", ok, "GET 0"},
      {post("/small", std::string(100, 'x')), "", ok, "POST 100"},
      {"HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n", "", ok, "", true},
      {post("/big", std::string(1000, 'x')), "", ok, "POST 1000"},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", "0123456789", ok, "POST 10"},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234", "56789", ok, "POST 10"},
      // Two requests at once: both answered, in order.
      {"GET /b HTTP/1.1\r\nHost: x\r\n\r\n" + post("/small", "yy"), "", ok, "GET 0"},
      {"", "", ok, "POST 2"},
  };
  for (const std::string& last : {post("/small", std::string(101, 'x')), post("/early", "x")}) {
    RawClient raw(port);
    std::string rest;
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& st = steps[i];
      raw.send(st.send);
      if (!st.later.empty()) {
        std::this_thread::sleep_for(30ms);  // the rest arrives apart
        raw.send(st.later);
      }
      auto [status, body] = read_answer(raw, rest, st.head_only);
      EXPECT_EQ(status, st.status) << i;
      EXPECT_EQ(body, st.body) << i;
    }
    raw.send(last);
    bool closed = false;
    std::string answer = raw.read_to_close(5s, closed);
    EXPECT_EQ(answer.substr(0, 12), last.find("early") == std::string::npos ? "HTTP/1.1 413" : "HTTP/1.1 401");
    EXPECT_TRUE(closed);
  }
}

TEST(HttpServer, StreamsABodyOfUnknownLengthAndClosesAfter) {
  const size_t chunk = 64 * 1024, chunks = 128;  // 8 MiB
  HttpServer s(
      [&](const HttpRequest&) {
        HttpResponse r{200, "application/octet-stream", {}, "", {}};
        r.stream = [&](StreamWriter& w) {
          for (size_t i = 0; i < chunks && w.open(); ++i) w.write(std::string(chunk, static_cast<char>('a' + i % 26)));
        };
        return r;
      },
      1024);
  uint16_t port = s.start("127.0.0.1", 0);
  auto r = http_request("GET", url(port, "/snapshot"), "");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), chunk * chunks);
  EXPECT_EQ(r.body[0], 'a');
  EXPECT_EQ(r.body[chunk * 27], 'b');
  EXPECT_EQ(r.body.back(), static_cast<char>('a' + (chunks - 1) % 26));
}

TEST(HttpServer, BlockedHandlersAndOpenStreamsLeaveRoomForOtherRequests) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> streams_open{0};
  HttpServerOptions o;
  o.workers = 2;
  HttpServer s(
      [&](const HttpRequest& r) {
        if (r.target == "/wait") released.wait();
        if (r.target == "/events") {
          HttpResponse h{200, "text/event-stream", {}, "", {}};
          h.stream = [&](StreamWriter& w) {
            ++streams_open;
            w.write(": connected\n\n");
            while (w.open() && released.wait_for(20ms) != std::future_status::ready) {
            }
            --streams_open;
          };
          return h;
        }
        return text("done");
      },
      o);
  uint16_t port = s.start("127.0.0.1", 0);

  // One worker waits; three streams run beside the workers.
  auto waiting = std::async(std::launch::async, [&] { return http_request("GET", url(port, "/wait"), "").body; });
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<RawClient>(port));
    streams.back()->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  EXPECT_TRUE(until([&] { return streams_open == 3; })) << streams_open;
  EXPECT_EQ(http_request("GET", url(port, "/other"), "").body, "done");
  release.set_value();
  EXPECT_EQ(waiting.get(), "done");
  // A client that leaves ends its stream.
  streams.clear();
  EXPECT_TRUE(until([&] { return streams_open == 0; })) << streams_open;
}

TEST(HttpServer, StopEndsOpenStreamsAndIdleConnections) {
  auto s = std::make_unique<HttpServer>(
      [](const HttpRequest&) {
        HttpResponse h{200, "text/event-stream", {}, "", {}};
        h.stream = [](StreamWriter& w) {
          while (w.write(": ping\n\n")) std::this_thread::sleep_for(20ms);
        };
        return h;
      },
      1024);
  uint16_t port = s->start("127.0.0.1", 0);
  RawClient stream(port), idle(port);
  stream.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  std::string pinged;
  EXPECT_TRUE(until([&] {
    pinged += stream.read_to_close(10ms, closed);
    return pinged.find(": ping") != std::string::npos || closed;
  }));
  EXPECT_NE(pinged.find(": ping"), std::string::npos) << pinged;
  auto stopping = std::async(std::launch::async, [&] { s->stop(); });
  EXPECT_EQ(stopping.wait_for(10s), std::future_status::ready);
  stream.read_to_close(5s, closed);
  EXPECT_TRUE(closed);
  idle.read_to_close(5s, closed);
  EXPECT_TRUE(closed);
}

TEST(HttpServer, CapsConnectionsAndClosesIdleAndHalfSentOnes) {
  HttpServerOptions o;
  o.max_connections = 4;
  o.max_per_address = 4;  // every client here comes from 127.0.0.1
  o.header_timeout = 400ms;
  o.idle_timeout = 400ms;
  HttpServer s([](const HttpRequest&) { return text("hi"); }, o);
  uint16_t port = s.start("127.0.0.1", 0);

  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawClient>(port));
  held[0]->send("GET / HTTP/1.1\r\nHost: x\r\n");  // half a header
  held[1]->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");  // answered, then kept alive and idle
  ASSERT_TRUE(until([&] { return s.open_connections() == 4; })) << s.open_connections();

  // Over the cap: the longest-idle connection makes room, and the new one
  // is held to its own time-out.
  RawClient over(port);
  bool closed = false;
  EXPECT_EQ(over.read_to_close(5s, closed), "");
  EXPECT_TRUE(closed);

  // Every held connection is closed, by its time-out or to make room; the
  // server then answers.
  for (size_t i = 0; i < held.size(); ++i) {
    std::string got = held[i]->read_to_close(5s, closed);
    EXPECT_TRUE(closed) << i;
    EXPECT_EQ(got.substr(0, 12), i == 1 ? "HTTP/1.1 200" : "") << i;
  }
  EXPECT_EQ(http_request("GET", url(port, "/"), "").body, "hi");
}

// With every slot under way, a newcomer takes the slot of the oldest
// connection that never had a request admitted; only when every one has is
// the newcomer refused at once.
TEST(HttpServer, WithEverySlotBusyTheOldestNeverAdmittedGivesWay) {
  HttpServerOptions o;
  o.max_connections = 3;
  o.max_per_address = 3;
  HttpServer s(
      [](const HttpRequest& r) {
        if (r.target == "/admit") r.mark_admitted();
        return text("hi");
      },
      o);
  uint16_t port = s.start("127.0.0.1", 0);
  for (bool admitted : {false, true}) {
    ASSERT_TRUE(until([&] { return s.open_connections() == 0; })) << s.open_connections();
    std::vector<std::unique_ptr<RawClient>> busy;
    for (int i = 0; i < 3; ++i) {
      busy.push_back(std::make_unique<RawClient>(port));
      if (admitted) {
        std::string rest;
        busy.back()->send("GET /admit HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(read_answer(*busy.back(), rest).first, "HTTP/1.1 200 OK");
      }
      busy.back()->send("GET / HTTP/1.1\r\nHost: x\r\n");  // half a header: under way, not idle
      ASSERT_TRUE(until([&] { return s.open_connections() == busy.size(); })) << s.open_connections();
    }
    RawClient over(port);
    over.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(over.read_to_close(5s, closed).substr(0, 12), admitted ? "HTTP/1.1 503" : "HTTP/1.1 200") << admitted;
    EXPECT_TRUE(closed);
    for (size_t i = 0; i < busy.size(); ++i) {
      busy[i]->read_to_close(i == 0 && !admitted ? 5s : 300ms, closed);
      EXPECT_EQ(closed, i == 0 && !admitted) << admitted << " " << i;
    }
  }
}

// A newcomer refused at the cap, still sending its body, is answered 503
// and its connection ends after it (drained a moment, not reset); while
// refused ones drain they hold no slot, so a slot that frees goes to the
// next newcomer, and the server stops at once beside them.
TEST(HttpServer, ANewcomerRefusedAtTheCapIsAnswered503AndHoldsNoSlot) {
  HttpServerOptions o;
  o.max_connections = 2;
  o.max_per_address = 2;
  o.body_limit = 100'000'000;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  auto s = std::make_unique<HttpServer>(
      [&](const HttpRequest& r) {
        if (r.target == "/hold") {
          ++holding;
          released.wait();
        }
        return text("hi");
      },
      o);
  uint16_t port = s->start("127.0.0.1", 0);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    held.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  EXPECT_TRUE(until([&] { return holding == 2; })) << "both being answered";

  const std::string body = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n" + std::string(1 << 20, 'x');
  std::vector<std::unique_ptr<RawClient>> refused;
  for (int i = 0; i < 8; ++i) {
    refused.push_back(std::make_unique<RawClient>(port));
    std::thread sending([&] { ::send(refused.back()->fd, body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
    bool closed = false;
    EXPECT_EQ(refused.back()->read_to_close(5s, closed).substr(0, 12), "HTTP/1.1 503") << i;
    EXPECT_TRUE(closed) << i;
    sending.join();
  }
  release.set_value();
  for (auto& c : held) {
    bool closed = false;
    EXPECT_EQ(c->read_to_close(5s, closed).substr(0, 12), "HTTP/1.1 200");
  }
  EXPECT_EQ(http_request("GET", url(port, "/"), "").body, "hi");
  auto stopping = std::async(std::launch::async, [&] { s->stop(); });
  EXPECT_EQ(stopping.wait_for(10s), std::future_status::ready);
}

// With every slot taken by bodies that keep the low-speed pace and by one
// more connection, a newcomer first takes the slot of one answered and
// draining before its close, then that of the body coming slowest, never
// that of a request being answered (not admitted either): its answer would
// be lost.
TEST(HttpServer, AtTheCapTheSlowestBodyGivesWayNeverAnAnswer) {
  HttpServerOptions o;
  o.max_connections = 4;
  o.max_per_address = 4;
  o.body_limit = 100'000'000;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  HttpServer s(
      [&](const HttpRequest& r) {
        if (r.target == "/hold") {
          ++holding;
          released.wait();
        }
        return text(r.target == "/hold" ? "held" : "hi");
      },
      o);
  uint16_t port = s.start("127.0.0.1", 0);
  // Three bodies at 40, 4 and 20 KB a second.
  const size_t paces[] = {2048, 200, 1024};
  std::vector<std::unique_ptr<RawClient>> bodies;
  for (size_t i = 0; i < std::size(paces); ++i) {
    bodies.push_back(std::make_unique<RawClient>(port));
    bodies.back()->send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n" + std::string(1200, 'x'));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> pumped{0};  // rounds of the paces sent
  std::thread pump([&] {
    while (!stop) {
      for (size_t i = 0; i < bodies.size(); ++i) ::send(bodies[i]->fd, std::string(paces[i], 'x').data(), paces[i], MSG_NOSIGNAL);
      ++pumped;
      std::this_thread::sleep_for(50ms);
    }
  });
  // Each body keeps its pace for a few rounds more, so the paces tell them apart.
  auto paced = [&] {
    int from = pumped;
    return until([&] { return pumped >= from + 6; });
  };
  auto open = [](RawClient& c) {
    pollfd p{c.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  };
  auto ask = [&](const char* path) {
    auto c = std::make_unique<RawClient>(port);
    c->send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return c;
  };

  // Answered, and draining: the client has not closed its end.
  auto answered = ask("/");
  std::string rest;
  EXPECT_EQ(read_answer(*answered, rest).first, "HTTP/1.1 200 OK");
  EXPECT_TRUE(until([&] { return s.open_connections() == 4; })) << s.open_connections();
  EXPECT_TRUE(paced());
  bool closed = false;
  EXPECT_EQ(ask("/")->read_to_close(5s, closed).substr(0, 12), "HTTP/1.1 200");
  EXPECT_TRUE(open(*bodies[0]) && open(*bodies[1]) && open(*bodies[2]));

  // Answering: the held request keeps its slot, the 4 KB/s body gives way.
  auto held = ask("/hold");
  EXPECT_TRUE(until([&] { return holding == 1; })) << "the held request being answered";
  EXPECT_TRUE(paced());
  EXPECT_EQ(ask("/")->read_to_close(5s, closed).substr(0, 12), "HTTP/1.1 200");
  EXPECT_TRUE(open(*bodies[0]) && open(*bodies[2]));
  EXPECT_FALSE(open(*bodies[1]));
  release.set_value();
  std::string got = held->read_to_close(5s, closed);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(got.substr(got.size() - 4), "held");
  stop = true;
  pump.join();
}

// Bodies share one budget, charged by what their buffers hold, which grows
// with the bytes that came (a quarter over them at most, the whole declared
// length once an eighth of it came): past their first 64 KiB, a body that
// grows past what is left is refused at once, with or without a declared
// length, while one declared large holds only about what it sent; a small
// body always goes through; a holder slower than the low-speed rule gives
// way, and its share comes back.
TEST(HttpServer, RequestBodiesShareOneMemoryBudget) {
  const size_t kib = 1024, uncounted = HttpServerOptions::kUncountedBody;
  HttpServerOptions o;
  o.body_limit = 4096 * kib;
  o.body_budget = 1024 * kib;
  o.body_timeout = 1s;  // a body brings at least 1 KiB a second
  HttpServer s([](const HttpRequest& r) { return text(std::to_string(r.body.size())); }, o);
  uint16_t port = s.start("127.0.0.1", 0);
  auto head = [](size_t length) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };

  // Takes 400 to 520 KiB of the budget (under an eighth of what it
  // declares), then goes on at 4 KiB a quarter second.
  RawClient holder(port);
  holder.send(head(4000 * kib) + std::string(400 * kib + uncounted, 'x'));
  std::atomic<bool> pacing{true};
  std::thread pace([&] {
    while (pacing) {
      holder.send(std::string(4 * kib, 'x'));
      std::this_thread::sleep_for(250ms);
    }
  });
  RawClient declared(port);  // announces 3000 KiB and sends one byte: holds nothing
  declared.send(head(3000 * kib) + "d");
  // Both read by the server, the holder's share charged.
  EXPECT_TRUE(until([&] { return unread_by_peer(holder.fd) == 0 && unread_by_peer(declared.fd) == 0; }));
  EXPECT_EQ(http_request("POST", url(port, "/"), std::string(300 * kib, 'f')).body, std::to_string(300 * kib));
  EXPECT_EQ(http_request("POST", url(port, "/"), std::string(uncounted, 's')).body, std::to_string(uncounted));

  RawClient refused(port);
  std::thread sending([&] { refused.send(head(700 * kib + uncounted) + std::string(700 * kib + uncounted, 'r')); });
  bool closed = false;
  std::string answer = refused.read_to_close(5s, closed);
  sending.join();
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503");
  EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos);

  RawClient chunked(port);
  std::string piece(100 * kib, 'c');
  std::string chunks;
  for (int i = 0; i < 10; ++i) chunks += "19000\r\n" + piece + "\r\n";
  chunked.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::thread chunk_sending([&] { chunked.send(chunks); });
  EXPECT_EQ(chunked.read_to_close(5s, closed).substr(0, 12), "HTTP/1.1 503");
  chunk_sending.join();

  // The holder slows down below the rule: it is closed, unanswered, and
  // what it held is free again.
  pacing = false;
  pace.join();
  EXPECT_EQ(holder.read_to_close(5s, closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(http_request("POST", url(port, "/"), std::string(900 * kib, 'a')).body, std::to_string(900 * kib));
}

// HEAD gets GET's status and headers, Content-Length included, and no body;
// the head of a streamed answer comes without a length, and the stream
// itself never runs.
TEST(HttpServer, HeadCarriesTheHeadersOfGet) {
  std::atomic<int> streamed{0};
  HttpServer s(
      [&](const HttpRequest& r) {
        HttpResponse a{r.method == "GET" ? 200 : 405, "text/plain", {{"X-Kind", "page"}}, "hello world", {}};
        if (r.target == "/stream") {
          a.body.clear();
          a.before_stream = [&](const StreamWriter&) -> std::optional<HttpResponse> { return ++streamed, std::nullopt; };
          a.stream = [&](StreamWriter& w) { ++streamed, w.write("data"); };
        }
        return a;
      },
      1024);
  uint16_t port = s.start("127.0.0.1", 0);
  for (const char* path : {"/page", "/stream"}) {
    RawClient c(port);
    c.send(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string got = c.read_to_close(5s, closed);
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << path;
    EXPECT_NE(got.find("X-Kind: page\r\n"), std::string::npos) << path;
    bool streams = std::string(path) == "/stream";
    EXPECT_EQ(got.find("Content-Length: 11\r\n") != std::string::npos, !streams) << got;
    EXPECT_EQ(got.find("Content-Length") == std::string::npos, streams) << got;
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "") << path;
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(streamed, 0);
}

// A streamed answer's reader must take at least 1 KB a second over each
// body time-out: one that reads steadily keeps it, however large each
// write, and one that stops loses it, its write failing. The time-out is
// one a reader starved of the processor on a busy machine still keeps.
TEST(HttpServer, AStreamEndsForAReaderSlowerThanTheLowSpeedRule) {
  const size_t size = 16 * 1024 * 1024;  // well past what the socket buffers hold
  HttpServerOptions o;
  o.body_timeout = 5s;
  std::promise<bool> stalled_result;
  HttpServer s(
      [&](const HttpRequest& r) {
        HttpResponse a{200, "application/octet-stream", {}, "", {}};
        bool stalls = r.target == "/stalled";
        a.stream = [&, stalls](StreamWriter& w) {
          bool ok = w.write(std::string(size, 'x'));
          if (stalls) stalled_result.set_value(ok);
        };
        return a;
      },
      o);
  uint16_t port = s.start("127.0.0.1", 0);

  RawClient stalled(port);
  stalled.send("GET /stalled HTTP/1.1\r\nHost: x\r\n\r\n");
  auto lost = stalled_result.get_future();

  RawClient steady(port);
  steady.send("GET /steady HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  char buf[64 * 1024];
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    ssize_t n = ::recv(steady.fd, buf, sizeof buf, 0);  // some 6 MB/s: far slower than the write, far faster than the rule
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, size);
  ASSERT_EQ(lost.wait_for(120s), std::future_status::ready);
  EXPECT_FALSE(lost.get());
}

TEST(HttpServer, ARequestMustArriveWholeWithinItsDeadline) {
  HttpServerOptions o;
  o.body_timeout = 2s;       // never reached between two bytes
  o.request_timeout = 500ms;
  HttpServer s([](const HttpRequest&) { return text("hi"); }, o);
  uint16_t port = s.start("127.0.0.1", 0);
  RawClient drip(port);
  drip.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  std::atomic<bool> stop{false};
  std::thread dripping([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      ::send(drip.fd, "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
    }
  });
  bool closed = false;
  EXPECT_EQ(drip.read_to_close(4s, closed), "");
  EXPECT_TRUE(closed);
  stop = true;
  dripping.join();
}

TEST(HttpServer, ARequestHeaderTooLargeIsRefused) {
  HttpServer s([](const HttpRequest&) { return text("hi"); }, 1024);
  uint16_t port = s.start("127.0.0.1", 0);
  auto r = http_request("GET", url(port, "/"), "", {"X-Big: " + std::string(70 * 1024, 'a')});
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(http_request("GET", url(port, "/"), "").body, "hi");
}

TEST(HttpServer, SettingsFromTheEnvironment) {
  ::setenv("KESTROVA_HTTP_IDLE_MS", "250", 1);
  ::setenv("KESTROVA_HTTP_MAX_CONNECTIONS", "7", 1);
  auto o = http_options_from_env();
  EXPECT_EQ(o.idle_timeout, 250ms);
  EXPECT_EQ(o.max_connections, 7u);
  EXPECT_EQ(o.header_timeout, HttpServerOptions{}.header_timeout);
  for (const char* bad : {"0", "-5", "12x", "", "99999999999999999999"}) {
    ::setenv("KESTROVA_HTTP_IDLE_MS", bad, 1);
    EXPECT_THROW(http_options_from_env(), std::runtime_error) << bad;
  }
  ::unsetenv("KESTROVA_HTTP_IDLE_MS");
  ::unsetenv("KESTROVA_HTTP_MAX_CONNECTIONS");
}

}  // namespace
