// The headless contract end to end: the real binary on a temp data folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <regex>

#include "core/db.h"
#include "support/process.h"
#include "support/test_support.h"

using namespace kestrova::test;
using namespace std::chrono_literals;

namespace {

// Starts the program as a child process, speaks HTTP to it on loopback and compares statuses,
// exact bodies, printed lines and exit codes. The fixture and LimitedHeadless both wait until the
// process reports its address and keep that as the base their ipc() builds on. The HeadlessStart
// tests drive the process directly, since start-up output, exit codes or a second start are their
// subject. The key below goes to the child through its environment and comes back as the bearer
// token, so both must be the same string.
const std::string kKey = "test-key-123";

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 asks the system for a free port, so parallel runs don't collide; the real number is
    // read back from shell.
    proc = std::make_unique<Process>(std::vector<std::string>{KESTROVA_BIN, "--headless", "--port", "0"},
                                     std::map<std::string, std::string>{
                                         {"XDG_DATA_HOME", tmp.path.string()},
                                         {"TMPDIR", tmp.path.string()},
                                         {"KESTROVA_HEADLESS_KEY", kKey},
                                         {"KESTROVA_ADMIN_PASSWORD", kAdminPassword},
                                     });
    shell = wait_for_headless(*proc, kKey);
    ASSERT_NE(shell.url, "") << "no ready line; stderr: " << proc->read_stderr();
    base = shell.url;
    port = std::to_string(shell.port);
  }

  // The key travels in the default for extra, so a caller that passes its own list replaces it,
  // and {} sends no key at all. The command goes into the path as given: callers percent-encode it
  // themselves, as in plugin%3Adialog%7Cask for plugin:dialog|ask.
  HttpResult ipc(const std::string& command, const std::string& body,
                 std::vector<std::string> extra = {"Authorization: Bearer " + kKey}) {
    extra.push_back("Content-Type: application/json");
    return http_request("POST", base + "/ipc/" + command, body, extra);
  }

  // Declared before proc so that it is destroyed after it: the folder outlives the Process object
  // using it.
  TempDir tmp;
  std::unique_ptr<Process> proc;
  // The qualified name is needed: inside this class plain Headless means the fixture itself.
  kestrova::test::Headless shell;
  std::string base, port;
};

// A refused command still answers 200, with the error in the body, while arguments that can't be
// read as a JSON object answer 400. An empty body counts as {}, and command names are matched with
// their case.
TEST_F(Headless, AnswersCommandsAndRefusalsAsThePageWouldSeeThem) {
  struct Case {
    std::string command, body;
    long status;
    std::string answer;
  } cases[] = {
      {"get_connected_devices", "{}", 200, R"({"ok":{"total_count":0,"device_codes":[]}})"},
      {"get_connected_devices", "", 200, R"({"ok":{"total_count":0,"device_codes":[]}})"},
      {"drop_tables", "{}", 200, R"({"error":"Command drop_tables not allowed by ACL"})"},
      {"GET_CONNECTED_DEVICES", "{}", 200, R"({"error":"Command GET_CONNECTED_DEVICES not allowed by ACL"})"},
      {"plugin%3Adialog%7Cask", "{}", 200, R"({"error":"Command plugin:dialog|ask not allowed by ACL"})"},
      {"get_connected_devices", "{not json", 400, R"({"error":"Invalid JSON body"})"},
      {"get_connected_devices", "[1,2]", 400, R"({"error":"The arguments must be a JSON object"})"},
  };
  for (const auto& c : cases) {
    auto r = ipc(c.command, c.body);
    EXPECT_EQ(r.status, c.status) << c.command << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.command << " " << c.body;
  }
}

// A missing or wrong key gives 401; the right key with a foreign Host or Origin gives 403, so the
// key alone doesn't admit a request.
TEST_F(Headless, RefusesMissingOrWrongKeyAndForeignHosts) {
  EXPECT_EQ(ipc("get_connected_devices", "{}", {}).status, 401);
  EXPECT_EQ(ipc("get_connected_devices", "{}", {"Authorization: Bearer wrong"}).status, 401);
  EXPECT_EQ(ipc("get_connected_devices", "{}", {"Authorization: Bearer " + kKey, "Host: evil.example:" + port}).status,
            403);
  EXPECT_EQ(
      ipc("get_connected_devices", "{}", {"Authorization: Bearer " + kKey, "Origin: http://evil.example"}).status,
      403);
  EXPECT_EQ(ipc("get_connected_devices", "{}",
                {"Authorization: Bearer " + kKey, "Host: localhost:" + port, "Origin: http://localhost:" + port})
                .status,
            200);
  EXPECT_EQ(http_request("GET", base + "/events", "", {}).status, 401);
}

TEST_F(Headless, RefusesBodiesOver16MiB) {
  // Ten bytes past 16 MiB, 16,777,226 in all; 413 shows that size decides here and not the JSON
  // check, whose refusals are 400.
  std::string big(16 * 1024 * 1024 + 10, ' ');
  EXPECT_EQ(ipc("get_connected_devices", big).status, 413);
  // The server is still there afterwards.
  EXPECT_EQ(ipc("get_connected_devices", "{}").status, 200);
}

TEST_F(Headless, ServesThePageWithItsPolicy) {
  auto r = http_request("GET", base + "/", "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/html");
  EXPECT_NE(r.headers["content-security-policy"].find("script-src 'self'"), std::string::npos);
  auto unknown = http_request("GET", base + "/owners", "");
  EXPECT_EQ(unknown.body, r.body);  // an unknown path answers the page document
}

TEST_F(Headless, DialogAnswersAreQueued) {
  // Answers are taken from the front in order, whichever dialog asks: open gets the path, save
  // gets the null, which comes back as a successful null and not as an error.
  auto r = http_request("POST", base + "/shell/dialogs", R"({"answers":["/tmp/a.db",null]})",
                        {"Authorization: Bearer " + kKey});
  EXPECT_EQ(r.status, 200);
  auto first = ipc("plugin%3Adialog%7Copen", "{}");
  EXPECT_EQ(first.body, R"({"ok":"/tmp/a.db"})");
  auto second = ipc("plugin%3Adialog%7Csave", R"({"defaultPath":"x.db"})");
  EXPECT_EQ(second.body, R"({"ok":null})");
  EXPECT_EQ(http_request("POST", base + "/shell/dialogs", R"({"answers":[1]})", {"Authorization: Bearer " + kKey})
                .status,
            400);
}

TEST_F(Headless, EndsCleanlyOnSigterm) {
  proc->signal(SIGTERM);
  EXPECT_EQ(proc->wait(), 0);
}

TEST(HeadlessStart, PrintsAGeneratedKeyAndEndsOnSigint) {
  TempDir tmp;
  Process p({KESTROVA_BIN, "--headless"}, {{"XDG_DATA_HOME", tmp.path.string()},
                                           {"KESTROVA_HEADLESS_KEY", ""},
                                           {"KESTROVA_ADMIN_PASSWORD", kAdminPassword}});
  // The label is 14 characters long, which is why substr(14) below yields just the 64 hex digits
  // for the expected fragment.
  std::string key = p.wait_for_line("Headless key: ");
  EXPECT_TRUE(std::regex_match(key, std::regex("Headless key: [0-9a-f]{64}"))) << key;
  std::string ready = p.wait_for_line("Headless shell listening on http://127.0.0.1:");
  std::smatch port;
  // Fatal, because port[1] is used next. The match points into ready, so that string has to stay
  // alive and unchanged until then.
  ASSERT_TRUE(std::regex_match(ready, port, std::regex("Headless shell listening on http://127.0.0.1:([0-9]+)"))) << ready;
  // One line a person can open: the address with the key in its fragment.
  EXPECT_EQ(p.wait_for_line("Open "), "Open http://127.0.0.1:" + port[1].str() + "/#key=" + key.substr(14));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

TEST(HeadlessStart, UnopenableDatabaseEndsWithExitCode101) {
  TempDir tmp;
  fs::create_directories(tmp.path / "org.kestrova.app" / "kestrova.db");  // a folder in the file's place
  Process p({KESTROVA_BIN, "--headless"}, {{"XDG_DATA_HOME", tmp.path.string()}});
  EXPECT_EQ(p.wait(), 101);
  EXPECT_NE(p.read_stderr().find("Failed to open database: "), std::string::npos);
}

}  // namespace

namespace {

// Sign-in on a spoke asks the hub first: with no hub listening, a vet is
// refused with the offline text by the real binary.
TEST(HeadlessStart, SpokeSignInAsksTheHub) {
  TempDir tmp;
  std::map<std::string, std::string> env = {{"XDG_DATA_HOME", tmp.path.string()},
                                            {"KESTROVA_HEADLESS_KEY", "k"},
                                            {"KESTROVA_ADMIN_PASSWORD", kAdminPassword}};
  {
    Process first({KESTROVA_BIN, "--headless"}, env);
    ASSERT_NE(first.wait_for_line("Headless shell listening on "), "");
    first.signal(SIGTERM);
    // The process must be gone before the test writes to its database; the scope below likewise
    // closes the connection before the second start.
    first.wait();
  }
  {
    kestrova::Db db = kestrova::Db::open(tmp.path / "org.kestrova.app" / "kestrova.db");
    // Port 9 (discard) has no listener on this machine's loopback.
    db.exec("UPDATE network_config SET mode = 'spoke', hub_ip = '127.0.0.1', hub_port = 9 WHERE id = 1");
    // The vet gets a copy of U-000001's password hash, so the sign-in below can send
    // kAdminPassword and a wrong password is not what gets it refused.
    db.run("INSERT INTO users (id, username, hashed_pw, role, created_at, password_changed) VALUES ('KD-0000000A', "
           "'vet1', (SELECT hashed_pw FROM users WHERE id = 'U-000001'), 'vet', 0, 1)");
  }
  Process p({KESTROVA_BIN, "--headless"}, env);
  const kestrova::test::Headless shell = wait_for_headless(p, "k");
  ASSERT_NE(shell.url, "");
  // The password is pasted into the JSON unescaped, so it must hold no quote or backslash.
  auto r = http_request("POST", shell.url + "/ipc/login_user",
                        std::string(R"({"username":"vet1","password":")") + kAdminPassword + "\"}",
                        {"Authorization: Bearer k"});
  EXPECT_EQ(r.body,
            R"({"error":"Cannot log in because the Hub is currently offline. Please ensure the Hub is running and accessible."})");
}

}  // namespace

namespace {

// The headless binary with short time-outs and a small connection cap.
struct LimitedHeadless {
  TempDir tmp;
  std::unique_ptr<Process> proc;
  uint16_t port = 0;
  std::string base;

  // Fatal assertions can't be used in a constructor, so a failed start shows only as port 0, and
  // each test checks that first.
  LimitedHeadless() {
    // The cap of 12 lies well under the flood's 40 connections, and the 500 ms time-outs well
    // under the 10 s the tests wait for a close.
    proc = std::make_unique<Process>(std::vector<std::string>{KESTROVA_BIN, "--headless"},
                                     std::map<std::string, std::string>{
                                         {"XDG_DATA_HOME", tmp.path.string()},
                                         {"KESTROVA_HEADLESS_KEY", kKey},
                                         {"KESTROVA_ADMIN_PASSWORD", kAdminPassword},
                                         {"KESTROVA_HTTP_MAX_CONNECTIONS", "12"},
                                         {"KESTROVA_HTTP_HEADER_MS", "500"},
                                         {"KESTROVA_HTTP_IDLE_MS", "500"},
                                     });
    kestrova::test::Headless shell = wait_for_headless(*proc, kKey);
    base = shell.url;
    port = shell.port;
  }
  HttpResult ipc(const std::string& command, const std::string& body) {
    return http_request("POST", base + "/ipc/" + command, body,
                        {"Authorization: Bearer " + kKey, "Content-Type: application/json"});
  }
};

TEST(HeadlessLimits, AFloodOfIdleAndHalfSentConnectionsIsReplacedOrTimedOut) {
  LimitedHeadless h;
  ASSERT_NE(h.port, 0) << h.proc->read_stderr();
  // A page's event stream: its request carried the key, so its connection
  // keeps its slot through the flood.
  RawClient events(h.port);
  events.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kKey + "\r\n\r\n");
  std::string heard;
  // Reads are gathered in heard because the marker may arrive split over two of them. The deadline
  // is looked at only between reads; a closed or failed socket ends the loop and leaves the
  // verdict to the assertion after it.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       heard.find(": connected") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    char buf[1024];
    ssize_t n = ::recv(events.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    heard.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(heard.find(": connected"), std::string::npos);

  std::vector<std::unique_ptr<RawClient>> flood;
  // Odd turns send a header without its closing blank line, even turns send nothing: 20
  // connections of each kind.
  for (int i = 0; i < 40; ++i) {
    flood.push_back(std::make_unique<RawClient>(h.port));
    if (i % 2) flood.back()->send("POST /ipc/get_connected_devices HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  // An idle one, else the oldest that never sent the key, gives its slot to
  // a newer one; the rest end by their time-outs. None is answered, none is
  // left waiting for ever.
  for (auto& c : flood) {
    bool closed = false;
    EXPECT_EQ(c->read_to_close(10s, closed), "");
    EXPECT_TRUE(closed);
  }
  flood.clear();
  bool closed = false;
  events.read_to_close(100ms, closed);
  EXPECT_FALSE(closed);
  // Connections the server took late (a loaded machine accepts slowly) may
  // still be timing out; once they have, a new client is served.
  long status = 0;
  // Tries again until a 200 comes or 10 s have passed, so a refusal while slots are still taken
  // doesn't fail the test.
  for (auto until = std::chrono::steady_clock::now() + 10s; status != 200 && std::chrono::steady_clock::now() < until;)
    status = h.ipc("get_connected_devices", "{}").status;
  EXPECT_EQ(status, 200);
}

// On a server of its own: connections of the flood above that the server
// took late may still hold their address's slots for a moment.
TEST(HeadlessLimits, AClientThatStopsHalfWayThroughAHeaderIsClosedWhileAnotherIsServed) {
  LimitedHeadless h;
  ASSERT_NE(h.port, 0) << h.proc->read_stderr();
  RawClient slow(h.port);
  slow.send("POST /ipc/get_connected_devices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
  // Asked before waiting on slow, because the point is to be served while that connection is still
  // unfinished.
  EXPECT_EQ(h.ipc("get_connected_devices", "{}").status, 200);
  bool closed = false;
  EXPECT_EQ(slow.read_to_close(10s, closed), "");
  EXPECT_TRUE(closed);
}

TEST(HeadlessLimits, DeeplyNestedArgumentsAreRefusedAndTheProcessLivesOn) {
  LimitedHeadless h;
  ASSERT_NE(h.port, 0) << h.proc->read_stderr();
  std::string deep(400 * 1024, '[');
  // The first body never closes its brackets and still gets the depth answer, not the one for
  // invalid JSON. The second is well formed with only 101 levels, the object and its 100 arrays.
  // The third is balanced but no object at all.
  for (const std::string& body : {R"({"title":"t","message":)" + deep + "}",
                                  R"({"message":)" + std::string(100, '[') + "1" + std::string(100, ']') + "}",
                                  deep + std::string(400 * 1024, ']')}) {
    for (const char* command : {"plugin%3Adialog%7Cmessage", "get_connected_devices", "login_user"}) {
      auto r = h.ipc(command, body);
      EXPECT_EQ(r.status, 400) << command;
      EXPECT_EQ(r.body, R"({"error":"The JSON body is nested too deeply"})") << command;
    }
  }
  // The same command with flat arguments works afterwards, so the process survived the nine
  // refusals.
  EXPECT_EQ(h.ipc("plugin%3Adialog%7Cmessage", R"({"title":"t","message":"m"})").body, R"({"ok":null})");
}

}  // namespace
