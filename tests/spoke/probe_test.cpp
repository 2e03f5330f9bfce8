#include "spoke/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "spoke/stand_in_hub.h"
#include "support/test_support.h"

namespace kestrova {
namespace {

using nlohmann::json;

const char* kToken = "KR-1A2B-3C4D";
const char* kMachineId = "1DD6-8A3D";

// What a probe found, in a word: online, offline, not proven (something
// answers, not as the clinic's hub), or the other version.
std::string seen(const HubProbeResult& r) {
  if (r) return "online";
  if (r.kind == kHubNotProven) return "not proven";
  return r.kind == ErrorKind::Conflict ? "version " + r.error : "offline";
}

using test::python_with_cryptography;
using test::StandInHub;

using test::free_port;

NetworkConfig spoke_config(uint16_t port, std::optional<std::string> ip = "127.0.0.1") {
  NetworkConfig c;
  c.mode = "spoke";
  c.hub_ip = std::move(ip);
  c.hub_port = port;
  c.auth_token = kToken;
  return c;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!python_with_cryptography())
      GTEST_FAIL() << "python3 with the cryptography package is needed for the stand-in hub (scripts/install-deps.sh installs it)";
  }

  std::unique_ptr<StandInHub> start(std::vector<std::string> flags) {
    flags.insert(flags.end(), {"--token", kToken});
    auto hub = std::make_unique<StandInHub>(std::move(flags));
    EXPECT_NE(hub->port(), 0) << "stand-in hub did not start";
    return hub;
  }

  // A generous limit, so a busy test machine cannot turn an answer into Offline.
  HubProbeResult probe(const NetworkConfig& config, const std::string& machine_id) {
    return probe_hub(config, machine_id, &client_);
  }

  HttpClient client_{HttpLimits::whole_request(std::chrono::seconds(60))};
};

TEST_F(ProbeTest, OnlineHubSeesTheMachineIdAndThePing) {
  auto hub = start({});
  auto r = probe(spoke_config(hub->port()), kMachineId);
  EXPECT_EQ(seen(r), "online");

  auto seen = hub->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/update/info");
  EXPECT_TRUE(seen[0]["x-machine-id"].is_null());  // the version query is plain
  EXPECT_EQ(seen[1]["method"], "GET");
  EXPECT_EQ(seen[1]["path"], "/sync/ping");
  EXPECT_EQ(seen[1]["x-machine-id"], kMachineId);
  EXPECT_EQ(seen[1]["content-type"], "application/json");
  EXPECT_EQ(seen[1]["body"], R"({"ping":true})");
  // Sealed in front of it: what it was sent as, and when.
  const json& bound = seen[1]["binding"];
  EXPECT_EQ(bound["method"], "GET");
  EXPECT_EQ(bound["path"], "/sync/ping");
  EXPECT_FALSE(bound.contains("change_id"));
  EXPECT_LE(std::llabs(bound["sent_at"].get<int64_t>() - std::time(nullptr)), 5) << bound.dump();
}

// Only the hub's answer to this very ping counts: the same sealed answer
// without its binding (as a recording serves it, or a peer that does not
// bind) is not the hub, and is named for what it is, not as offline. A
// bound refusal is the hub's own (offline for now).
TEST_F(ProbeTest, APingAnswerNotBoundToThePingIsNotProven) {
  auto hub = start({});
  hub->set_control({{"unbound", true}});
  auto r = probe(spoke_config(hub->port()), kMachineId);
  EXPECT_EQ(seen(r), "not proven");
  EXPECT_EQ(r.error, "The hub at 127.0.0.1:" + std::to_string(hub->port()) +
                         " answers but cannot prove it holds this clinic's token: is it the clinic's hub, of this "
                         "release?");
  for (int status : {404, 503}) {
    hub->set_control({{"ping_status", status}, {"unbound", true}});
    EXPECT_EQ(seen(probe(spoke_config(hub->port()), kMachineId)), status < 500 ? "not proven" : "offline");
    hub->set_control({{"ping_status", status}});
    EXPECT_EQ(seen(probe(spoke_config(hub->port()), kMachineId)), "offline") << status;
  }
}

TEST_F(ProbeTest, WorksWithItsOwnClient) {
  auto hub = start({});
  EXPECT_EQ(seen(probe_hub(spoke_config(hub->port()), kMachineId, nullptr)), "online");
  EXPECT_EQ(seen(probe_hub(spoke_config(free_port()), kMachineId, nullptr)), "offline");
}

TEST_F(ProbeTest, NothingListeningIsOffline) {
  EXPECT_EQ(seen(probe(spoke_config(free_port()), kMachineId)), "offline");
}

TEST_F(ProbeTest, OtherVersionIsAMismatchAndSkipsThePing) {
  auto hub = start({"--version", "0.2.0"});
  auto r = probe(spoke_config(hub->port()), kMachineId);
  EXPECT_EQ(seen(r), "version 0.2.0");
  EXPECT_EQ(hub->requests().size(), 1u);
}

TEST_F(ProbeTest, WrongTokenIsNotProven) {
  auto hub = std::make_unique<StandInHub>(std::vector<std::string>{"--token", "KR-FFFF-0000"});
  ASSERT_NE(hub->port(), 0);
  EXPECT_EQ(seen(probe(spoke_config(hub->port()), kMachineId)), "not proven");
  auto seen = hub->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["path"], "/sync/ping");
  EXPECT_TRUE(seen[1]["body"].is_null());  // did not open under the hub's token
}

// A host on the hub's address that does not know the token may answer the
// ping 2xx, but cannot seal its answer: it is not the clinic's hub.
TEST_F(ProbeTest, APingAnswerThatDoesNotOpenIsNotProven) {
  auto hub = start({});
  const std::string other_seal = R"({"nonce":"000000000000000000000000","ciphertext":"00000000000000000000000000000000"})";
  for (const std::string& body : {std::string(), std::string("[]"), other_seal}) {
    SCOPED_TRACE(body);
    hub->set_control({{"admit_any", true}, {"ping_raw", body}});
    EXPECT_EQ(seen(probe(spoke_config(hub->port()), kMachineId)), "not proven");
  }
}

TEST_F(ProbeTest, UnusableVersionAnswerLeavesItToThePing) {
  const std::vector<std::string> cases[] = {
      {"--info-status", "404"},        {"--info-status", "500"},
      {"--info-body", R"({"version":2})"}, {"--info-body", R"(["0.2.0"])"},
      {"--info-body", "not json"},      {"--info-body", R"({"other":"0.2.0"})"},
      {"--version", "0.1.0"},
      // Past the version query's few kilobytes the answer is not read.
      {"--info-body", R"({"version":"0.2.0","pad":")" + std::string(8192, 'x') + R"("})"},
  };
  for (const auto& flags : cases) {
    SCOPED_TRACE(flags[0] + " " + flags[1]);
    auto hub = start(flags);
    EXPECT_EQ(seen(probe(spoke_config(hub->port()), kMachineId)), "online");
    EXPECT_EQ(hub->requests().size(), 2u);
  }
}

TEST_F(ProbeTest, NoHubAddressIsOfflineWithoutARequest) {
  auto hub = start({});
  for (auto ip : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_EQ(seen(probe(spoke_config(hub->port(), ip), kMachineId)), "offline");
  }
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(ProbeTest, MachineIdWithControlBytesIsNeverSent) {
  auto hub = start({});
  for (const char* id : {"1DD6\x01" "8A3D", "1DD6\r\nX-Other: 1", "1DD6\n", "\x7f"}) {
    EXPECT_EQ(seen(probe(spoke_config(hub->port()), id)), "offline");
  }
  for (const auto& r : hub->requests()) EXPECT_NE(r["path"], "/sync/ping") << r.dump();
}

TEST_F(ProbeTest, EmptyStoredMachineIdIsSentEmpty) {
  auto hub = start({});
  EXPECT_EQ(seen(probe(spoke_config(hub->port()), "")), "online");
  auto seen = hub->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["x-machine-id"], "");
}

TEST_F(ProbeTest, AppProberReadsTheStoredMachineId) {
  auto hub = start({});
  test::TestApp app;
  {
    auto lock = app.lock();
    lock.db().run("UPDATE settings SET machine_id = ?1", {"ABCD-1234"});
  }
  HubProber prober = make_hub_prober(app.rt.state.db);
  EXPECT_EQ(seen(prober(spoke_config(hub->port()))), "online");
  EXPECT_EQ(hub->requests().at(1)["x-machine-id"], "ABCD-1234");
}

}  // namespace
}  // namespace kestrova
