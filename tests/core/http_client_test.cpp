/*
 * Sends requests from the client to a server on the loopback address and checks both ends: the
 * reply the client returns and the request that arrived. The fixture's handler records a request,
 * then answers with its method and body, or with a redirect for /moved, so the reply shows what
 * was sent. Handler and test share the recorded list under a mutex. Other cases cover refused
 * input, a stopped server and streamed bodies.
 */
#include "core/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/http_server.h"

namespace kestrova {
namespace {

// A real server on 127.0.0.1 that records what reached it.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpServer>(
        [this](const HttpRequest& req) {
          {
            // Recorded before the answer is made, so a client that has its reply will find the
            // request in seen().
            std::lock_guard<std::mutex> g(m_);
            seen_.push_back(req);
          }
          HttpResponse res;
          if (req.target == "/moved") {
            res.status = 302;
            res.headers = {{"Location", "/elsewhere"}};
            return res;
          }
          res.content_type = "text/plain";
          res.headers = {{"X-Hub-Note", "Mixed Case"}};
          res.body = req.method + " " + req.body;
          return res;
        },
        1 << 20);
    // Port 0 lets the system pick a free port, which start() returns, so the base address can be
    // built only now.
    base_ = "http://127.0.0.1:" + std::to_string(server_->start("127.0.0.1", 0));
  }
  // The handler uses m_ and seen_, which are destroyed before server_, so the server has to stop
  // here. The test of transport failure has already stopped it once by then.
  void TearDown() override { server_->stop(); }

  // Returns a copy made under the lock, so a test can go through it while the server may still add
  // requests.
  std::vector<HttpRequest> seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }

  HttpClient client_{HttpLimits::whole_request(std::chrono::seconds(10))};
  std::unique_ptr<HttpServer> server_;
  std::string base_;
  std::mutex m_;
  std::vector<HttpRequest> seen_;
};

TEST_F(HttpClientTest, SendsABodyWithAnyMethod) {
  for (const char* method : {"GET", "POST", "PATCH", "DELETE", "PUT"}) {
    auto r = client_.request(method, base_ + "/queue", {{"Content-Type", "application/json"}}, R"({"a":1})");
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(method) + R"( {"a":1})");
  }
  auto empty = client_.request("POST", base_ + "/queue");
  ASSERT_TRUE(empty) << empty.error;
  EXPECT_EQ(empty->body, "POST ");
  auto all = seen();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].method, "GET");
  EXPECT_EQ(all[0].header("content-type"), "application/json");
  EXPECT_EQ(all[0].header("expect"), "");
}

TEST_F(HttpClientTest, AnswersHeadersByLowerCaseName) {
  auto r = client_.request("GET", base_ + "/x");
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r->header("content-type"), "text/plain");
  EXPECT_EQ(r->header("x-hub-note"), "Mixed Case");
  // The reply keeps header names in lower case and looks them up as given, so the spelling the
  // server used finds nothing.
  EXPECT_EQ(r->header("X-Hub-Note"), std::nullopt);
  EXPECT_EQ(seen().at(0).header("content-type"), "");  // none made up
}

TEST_F(HttpClientTest, DoesNotFollowRedirects) {
  auto r = client_.request("GET", base_ + "/moved");
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r->status, 302);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(HttpClientTest, SendsAnEmptyHeaderValue) {
  ASSERT_TRUE(client_.request("GET", base_ + "/x", {{"X-Machine-ID", ""}}));
  auto req = seen().at(0);
  // header() gives an empty text for a missing header too, so only the count proves that the empty
  // one arrived.
  EXPECT_EQ(req.headers.count("x-machine-id"), 1u);
  EXPECT_EQ(req.header("x-machine-id"), "");
}

TEST_F(HttpClientTest, RefusesBadHeadersAndMethodsBeforeSending) {
  const HttpHeaders bad[] = {
      {{"X-Machine-ID", "A\r\nX-Injected: 1"}},
      {{"X-Machine-ID", std::string("A\0B", 3)}},
      {{"X-Machine-ID", "A\x7f"}},
      {{"Bad Name", "1"}},
      {{"", "1"}},
  };
  for (const auto& headers : bad) {
    auto r = client_.request("GET", base_ + "/x", headers);
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.error.empty());
  }
  EXPECT_FALSE(client_.request("GET /x HTTP/1.1\r\n", base_ + "/x"));
  // Has to come before the accepted request below, which adds an entry to the list.
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(client_.request("GET", base_ + "/x", {{"X-Note", "tab\tallowed"}}));
}

TEST_F(HttpClientTest, TransportFailureIsAnErrorText) {
  std::string url = base_ + "/x";
  server_->stop();
  auto r = client_.request("GET", url);
  EXPECT_FALSE(r);
  EXPECT_FALSE(r.error.empty());
}

TEST_F(HttpClientTest, OnlyHttpAddresses) {
  auto r = client_.request("GET", "file:///etc/passwd");
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

TEST_F(HttpClientTest, StreamsBodiesInPiecesBothWays) {
  // The request body comes from a reader in small pieces; the answer goes
  // to a sink, never into the reply.
  std::string payload(300000, 'k');
  size_t offset = 0;
  // Hands over at most 4096 bytes a call, and no more than the buffer takes or the payload has
  // left. offset carries the position from call to call, so 300000 bytes need at least 74 calls.
  HttpBodySource source{payload.size(), [&](char* buf, size_t n) -> long {
                          size_t take = std::min({n, size_t{4096}, payload.size() - offset});
                          std::memcpy(buf, payload.data() + offset, take);
                          offset += take;
                          return static_cast<long>(take);
                        }};
  std::string received;
  long seen_status = 0;
  auto r = client_.stream("PUT", base_ + "/obj", {}, &source, [&](long status, std::string_view piece) {
    seen_status = status;
    received.append(piece);
    return true;
  });
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(seen_status, 200);
  EXPECT_TRUE(r->body.empty());
  // The server puts the method and a space before the body it echoes, so this covers the whole
  // round trip.
  EXPECT_EQ(received, "PUT " + payload);
  EXPECT_EQ(seen().back().headers.count("content-type"), 0u);

  // A source or a sink that gives up fails the request.
  HttpBodySource failing{10, [](char*, size_t) -> long { return -1; }};
  EXPECT_FALSE(client_.stream("PUT", base_ + "/obj", {}, &failing, HttpBodySink()));
  auto refused = client_.stream("GET", base_ + "/obj", {}, nullptr, [](long, std::string_view) { return false; });
  ASSERT_FALSE(refused);
  // The sink turned the answer down, but the status had come before the body and is kept with the
  // error.
  EXPECT_EQ(refused.status_seen, 200);
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(299), "");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace kestrova
