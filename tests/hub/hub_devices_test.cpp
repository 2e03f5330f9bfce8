// Device tracking against the clock: a hub server in this process on a
// loopback port, with the clock replaced.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "hub/server.h"
#include "hub_client.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

struct ClockGuard {
  ~ClockGuard() { set_clock_for_tests(nullptr); }
};

TEST(HubDevices, ACallerCountsAsConnectedForSixtySeconds) {
  TestApp app;
  HubServer server({app.rt.state.db, kHubToken, app.rt.data_dir, app.rt.devices, nullptr});
  std::string base = "http://127.0.0.1:" + std::to_string(server.start(0, "127.0.0.1"));

  ClockGuard guard;
  int64_t now = 1'700'000'000;
  set_clock_for_tests([&] { return TimePoint(std::chrono::seconds(now)); });
  auto ping = [&](const std::string& machine_id) {
    return http_request("GET", base + "/queue", seal(R"({"ping":true})"),
                        {"Content-Type: application/json",
                         machine_id.empty() ? "X-Machine-ID;" : "X-Machine-ID: " + machine_id})
        .status;
  };
  auto devices = [&] { return app.ok("get_connected_devices", nlohmann::json::object()); };

  ASSERT_EQ(ping("AB12-CD34"), 200);
  now += 5;
  ASSERT_EQ(ping("AB12-CD34"), 200);  // the same device, later
  ASSERT_EQ(ping(""), 200);           // an empty id is a device too
  EXPECT_EQ(devices()["total_count"], 2);

  now += 59;
  EXPECT_EQ(devices()["device_codes"], nlohmann::json::parse(R"(["","AB12-CD34"])"));
  now += 1;
  EXPECT_EQ(devices()["total_count"], 0);
  ASSERT_EQ(ping("AB12-CD34"), 200);
  EXPECT_EQ(devices()["device_codes"], nlohmann::json::parse(R"(["AB12-CD34"])"));

  // Bytes outside printable ASCII and tab: served, not recorded.
  for (std::string bad : {"BAD\x7f", "BAD\x80", "BAD\x01", "BAD\r"}) {
    HttpRequest r;
    r.method = "GET";
    r.target = "/queue";
    r.headers = {{"content-type", "application/json"}, {"x-machine-id", bad}};
    r.body = seal("{}");
    EXPECT_EQ(server.handle(r).status, 200);
  }
  HttpRequest tab{"GET", "/queue", {{"x-machine-id", "TAB\tOK"}}, seal("{}"), ""};
  EXPECT_EQ(server.handle(tab).status, 200);
  EXPECT_EQ(devices()["device_codes"], nlohmann::json::parse(R"(["AB12-CD34","TAB\tOK"])"));
}

}  // namespace
