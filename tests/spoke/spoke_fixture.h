// A spoke on a real database file whose hub is a stand-in on loopback, and
// what it told the page and the console.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/pending_changes.h"
#include "core/http_client.h"
#include "link/envelope.h"
#include "core/console.h"
#include "spoke/stand_in_hub.h"
#include "support/test_support.h"

namespace kestrova::test {

inline const char* kSpokeToken = "KR-1A2B-3C4D";

// Events and console lines as they arrive, from any thread.
struct Heard {
  std::mutex m;
  std::vector<std::string> events;  // "name" or "name payload"
  std::vector<std::string> lines;

  void event(const std::string& name, const nlohmann::ordered_json& payload) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(payload.is_null() ? name : name + " " + payload.dump());
  }
  void line(const std::string& l) {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(l);
  }
  std::vector<std::string> take_events() {
    std::lock_guard<std::mutex> g(m);
    return std::exchange(events, {});
  }
  std::vector<std::string> take_lines() {
    std::lock_guard<std::mutex> g(m);
    return std::exchange(lines, {});
  }
};

class SpokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!python_with_cryptography())
      GTEST_FAIL() << "python3 with the cryptography package is needed for the stand-in hub (scripts/install-deps.sh installs it)";
    hub = std::make_unique<StandInHub>(std::vector<std::string>{"--token", kSpokeToken});
    ASSERT_NE(hub->port(), 0) << "stand-in hub did not start";
    point_at(hub->port());
    {
      auto l = app.lock();
      l.db().run("UPDATE settings SET machine_id = 'ABCD-0001'");
    }
    app.rt.events->subscribe([this](const std::string& n, const nlohmann::ordered_json& p) { heard.event(n, p); });
  }

  void point_at(uint16_t port, const char* mode = "spoke") {
    auto l = app.lock();
    l.db().run("UPDATE network_config SET mode = ?1, hub_ip = '127.0.0.1', hub_port = ?2, auth_token = ?3",
               {mode, int64_t{port}, kSpokeToken});
  }

  void queue(const std::string& endpoint, const std::string& method, const std::string& payload) {
    auto l = app.lock();
    queue_pending_change(l.db(), endpoint, method, payload);
  }

  // synced flags in queue order.
  std::vector<int64_t> synced() {
    std::vector<int64_t> out;
    auto l = app.lock();
    Stmt st(l.db(), "SELECT synced FROM pending_changes ORDER BY id");
    while (st.step()) out.push_back(st.int64(0));
    return out;
  }

  // Every row of the eleven shared tables and of the tables a pull must
  // leave alone, as text, for before/after comparisons.
  std::string dump(const std::vector<std::string>& tables) {
    auto l = app.lock();
    return table_rows(l.db(), tables);
  }

  // Set-up's own monitor thread waits a day here, so only the test drives
  // the spoke.
  static TestApp* make_app() {
    setenv("KESTROVA_HUB_MONITOR_MS", "86400000", 1);
    return new TestApp;
  }
  std::unique_ptr<TestApp> owned{make_app()};
  TestApp& app = *owned;
  std::unique_ptr<StandInHub> hub;
  Heard heard;
  HttpClient client{HttpLimits::whole_request(std::chrono::seconds(60))};
  ConsoleLine print = [this](const std::string& l) { heard.line(l); };
};

inline const std::vector<std::string> kSharedTables = {
    "users", "owners", "inventory", "pets", "clinic_queue", "appointments", "medical_records",
    "invoices", "invoice_items", "prescriptions", "audit_logs"};
inline const std::vector<std::string> kLocalTables = {"pending_changes", "settings", "network_config"};

}  // namespace kestrova::test
