// The spoke's two halves of synchronisation against a real hub process on
// loopback: the full pull of a large clinic (request to sync-complete, and
// the peak memory of the spoke's process), then the replay of 10,000 queued
// changes.
//
//   sync_bench
//
// The clinic: 20,000 owners, 30,000 pets, 100,000 medical records, 50,000
// invoices with 150,000 items, 60,000 prescriptions, 100,000 audit rows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "app/setup.h"
#include "spoke/pull.h"
#include "spoke/replay.h"
#include "support/process.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

const char* kToken = "KR-BE4C-0001";

const char* kClinic = R"SQL(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
  INSERT INTO owners SELECT printf('O-%06d', i), 'Owner ' || i || ' Smith', '555-' || i, 1700000000 + i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 29999)
  INSERT INTO pets SELECT printf('P-%06d', i), printf('O-%06d', i % 20000), 'Pet ' || i, 'Dog', 'Beagle' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
  INSERT INTO medical_records SELECT printf('M-%06d', i), printf('P-%06d', i % 30000),
    'Routine check, weight stable, vaccinations up to date ' || i, 1700000000 + i, '[]' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999)
  INSERT INTO invoices SELECT printf('I-%06d', i), printf('P-%06d', i % 30000), 37.5, 'unpaid', 1700000000 + i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 149999)
  INSERT INTO invoice_items SELECT printf('T-%06d', i), printf('I-%06d', i % 50000), 'Consultation ' || i, 12.5 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59999)
  INSERT INTO prescriptions SELECT printf('R-%06d', i), printf('P-%06d', i % 30000), printf('M-%06d', i),
    'Amoxicillin', '5 mg', 'twice daily', '7 days', 'With food', 1700000000 + i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
  INSERT INTO audit_logs (user_id, action, target_id, details, timestamp)
    SELECT 'U-000001', 'create_owner', printf('O-%06d', i % 20000), 'Created owner: Owner ' || i, 1700000000 + i FROM n;
COMMIT;
)SQL";

fs::path prepare(const fs::path& xdg, const std::string& mode, uint16_t port, const char* machine_id) {
  fs::path data = xdg / "org.kestrova.app";
  fs::create_directories(data);
  { setup_app(data); }
  Db db = Db::open(data / "kestrova.db");
  db.run("UPDATE network_config SET mode = ?1, hub_ip = '127.0.0.1', hub_port = ?2, auth_token = ?3 WHERE id = 1",
         {mode, int64_t{port}, kToken});
  db.run("UPDATE settings SET machine_id = ?1", {machine_id});
  return data;
}

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct CountingSink : EventSink {
  int sync_complete = 0;
  void emit(const std::string& name, const nlohmann::ordered_json&) override { sync_complete += name == "sync-complete"; }
};

}  // namespace

int main() {
  setenv("KESTROVA_ADMIN_PASSWORD", kAdminPassword, 1);
  setenv("KESTROVA_HUB_MONITOR_MS", "86400000", 1);  // only the bench drives the spoke
  TempDir hub_home, spoke_home;
  uint16_t port = free_port();
  fs::path hub_data = prepare(hub_home.path, "hub", port, "AAAA-0001");
  Db::open(hub_data / "kestrova.db").exec(kClinic);
  fs::path spoke_data = prepare(spoke_home.path, "spoke", port, "BBBB-0002");

  Process hub({KESTROVA_BIN, "--headless", "--port", "0"},
              {{"XDG_DATA_HOME", hub_home.path.string()}, {"TMPDIR", hub_home.path.string()},
               {"KESTROVA_HEADLESS_KEY", "bench"}, {"KESTROVA_ADMIN_PASSWORD", kAdminPassword}});
  if (hub.wait_for_line("Embedded HTTP Server listening on ", std::chrono::seconds(60)).empty()) {
    std::fprintf(stderr, "the hub did not start: %s\n", hub.read_stderr().c_str());
    return 1;
  }

  AppRuntime spoke = setup_app(spoke_data);
  CountingSink events;
  auto quiet = [](const std::string&) {};

  long rss_before = peak_rss_mb();
  HttpClient pull_client(pull_limits());
  auto t0 = std::chrono::steady_clock::now();
  auto pulled = pull_from_hub(&events, *spoke.state.db, pull_client, quiet);
  double pull_s = seconds_since(t0);
  if (!pulled) {
    std::fprintf(stderr, "pull failed: %s\n", pulled.error.c_str());
    return 1;
  }
  std::printf("pull of the clinic: %.2f s from request to sync-complete; peak RSS %ld MB (%ld MB before)\n", pull_s,
              peak_rss_mb(), rss_before);

  const int kChanges = 10000;
  {
    auto l = spoke.state.db->lock();
    Txn txn(l.db());
    Stmt st(l.db(), "INSERT INTO pending_changes (endpoint, method, payload, created_at, synced) VALUES "
                    "('/owners', 'POST', ?1, 1, 0)");
    for (int i = 0; i < kChanges; ++i) {
      char payload[160];
      std::snprintf(payload, sizeof payload,
                    R"({"id":"KD-B%07d","name":"Bench owner %d","phone":null,"created_at":1700000000,"user_id":"U-000001"})",
                    i, i);
      st.bind(1, std::string(payload));
      st.run();
      sqlite3_reset(st.handle());
    }
    txn.commit();
  }
  HttpClient client(HttpLimits::whole_request(std::chrono::seconds(10)));
  t0 = std::chrono::steady_clock::now();
  ReplayResult r = replay_pending_changes(&events, *spoke.state.db, client, quiet);
  double replay_s = seconds_since(t0);
  std::printf("replay of %d changes: %.2f s, %.0f changes/s (%lld marked%s%s)\n", kChanges, replay_s,
              kChanges / replay_s, static_cast<long long>(r.count), r.error ? ", stopped: " : "",
              r.error ? r.error->c_str() : "");
  Db hub_db = Db::open_read_only(hub_data / "kestrova.db");
  Stmt st(hub_db, "SELECT COUNT(*) FROM owners WHERE id LIKE 'KD-B%'");
  st.step();
  std::printf("the hub holds %lld of them\n", static_cast<long long>(st.int64(0)));
  return 0;
}
