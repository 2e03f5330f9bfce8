// The spoke's two halves of synchronisation against a real hub process on
// loopback: the full pull of a large clinic (request to sync-complete, and
// the spoke's memory), beside its floor, then the replay of 10,000 queued
// changes.
//
//   sync_bench                  one pull beside its floor, then the replay
//   sync_bench pull [N] [U] [S] N rounds of floor and pull (3 when not
//                               given), the desk holding U unsent changes
//                               (0 when not given), which each pull applies
//                               again on top, on the clinic S times over
//                               (1 when not given)
//
// The floor is what no pull can beat: the answer's bytes read off a plain
// socket on loopback (a hub's answer saved once to a file and sent straight
// from it, so the floor does not move with the hub under test) and dropped,
// plus the same rows inserted one statement per row into a spoke's
// database in one transaction, from memory (each table's rows are read
// before its inserts are timed). Each round also reads the hub's own
// answer, dropped, and prints its time and MB/s beside the plain socket's.
// The pull's memory is this process's peak resident size during the pull
// above its size just before it. KESTROVA_BIN names the hub's program
// (this build's by default); the spoke is this build's.
//
// The clinic, once over: 20,000 owners, 30,000 pets, 100,000 medical
// records, 50,000 invoices with 150,000 items, 60,000 prescriptions,
// 100,000 audit rows (an answer of about 130 MB); S times over, S times as
// many of each (at 9, 1.17 GB). It needs some 5 times the answer's size of
// disk. The audit rows are recent: start-up prunes those older than 30
// days, and for a file this large it does so in the background after the
// hub is ready, so old ones would be in some answers and not in others.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <vector>

#include "app/setup.h"
#include "bench_hub.h"
#include "core/payloads.h"
#include "core/pending_changes.h"
#include "core/search_index.h"
#include "link/envelope.h"
#include "spoke/pull.h"
#include "spoke/replay.h"
#include "spoke/snapshot_reader.h"
#include "support/process.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

const char* kToken = "KR-BE4C-0001";

// The clinic `scale` times over: every table's row count multiplied.
std::string clinic_sql(int scale) {
  const char* form = R"SQL(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %1$d * 20000 - 1)
  INSERT INTO owners SELECT printf('O-%%06d', i), 'Owner ' || i || ' Smith', '555-' || i, 1700000000 + i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %1$d * 30000 - 1)
  INSERT INTO pets SELECT printf('P-%%06d', i), printf('O-%%06d', i %% (%1$d * 20000)), 'Pet ' || i, 'Dog', 'Beagle' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %1$d * 100000 - 1)
  INSERT INTO medical_records SELECT printf('M-%%06d', i), printf('P-%%06d', i %% (%1$d * 30000)),
    'Routine check, weight stable, vaccinations up to date ' || i, 1700000000 + i, '[]' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %1$d * 50000 - 1)
  INSERT INTO invoices SELECT printf('I-%%06d', i), printf('P-%%06d', i %% (%1$d * 30000)), 37.5, 'unpaid',
    1700000000 + i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %1$d * 150000 - 1)
  INSERT INTO invoice_items SELECT printf('T-%%06d', i), printf('I-%%06d', i %% (%1$d * 50000)), 'Consultation ' || i,
    12.5 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %1$d * 60000 - 1)
  INSERT INTO prescriptions SELECT printf('R-%%06d', i), printf('P-%%06d', i %% (%1$d * 30000)), printf('M-%%06d', i),
    'Amoxicillin', '5 mg', 'twice daily', '7 days', 'With food', 1700000000 + i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %1$d * 100000 - 1)
  INSERT INTO audit_logs (user_id, action, target_id, details, timestamp)
    SELECT 'U-000001', 'create_owner', printf('O-%%06d', i %% (%1$d * 20000)), 'Created owner: Owner ' || i,
      CAST(strftime('%%s', 'now') AS INTEGER) - %1$d * 100000 + i FROM n;
COMMIT;
)SQL";
  std::vector<char> sql(std::strlen(form) + 256);
  std::snprintf(sql.data(), sql.size(), form, scale);
  return sql.data();
}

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

// This process's resident and peak resident memory, in MB.
long status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field))) / 1024;
  return -1;
}

// Starts the peak over from what is resident now.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct CountingSink : EventSink {
  int sync_complete = 0;
  void emit(const std::string& name, const nlohmann::ordered_json&) override { sync_complete += name == "sync-complete"; }
};

// GET /sync/pull as a spoke sends it, the answer counted and dropped;
// curl's total time in seconds.
double hub_answer_s(const std::string& url, const std::string& envelope, size_t* bytes) {
  Pull p = pull_answer(url, envelope, "CCCC-0003");
  *bytes = p.bytes;
  if (p.status != 200) std::fprintf(stderr, "the hub's answer failed: status %ld\n", p.status);
  return p.total_s;
}

// One table's rows of the hub's file, row-major cells.
std::vector<Value> load_rows(Db& hub, const SyncTableDef& def) {
  std::vector<Value> cells;
  std::string cols;
  for (const auto& c : def.columns) cols += std::string(cols.empty() ? "" : ", ") + c.name;
  Stmt st(hub, "SELECT " + cols + " FROM " + def.member);
  sqlite3_stmt* h = st.handle();
  while (sqlite3_step(h) == SQLITE_ROW) {
    for (int c = 0; c < static_cast<int>(def.columns.size()); ++c) {
      switch (sqlite3_column_type(h, c)) {
        case SQLITE_INTEGER: cells.emplace_back(static_cast<int64_t>(sqlite3_column_int64(h, c))); break;
        case SQLITE_FLOAT: cells.emplace_back(sqlite3_column_double(h, c)); break;
        case SQLITE_NULL: cells.emplace_back(nullptr); break;
        default:
          cells.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(h, c)),
                                         static_cast<size_t>(sqlite3_column_bytes(h, c))));
      }
    }
  }
  return cells;
}

// The reload's statements with nothing to read: one transaction with
// foreign keys off, the tables emptied, one insert per row, the pickers'
// search index told which rows changed (as the reload tells it). Only the
// statements are timed: each table's rows are read from the hub's file
// before its inserts, so no more than one table is held at a time.
double insert_rows_s(const fs::path& spoke_db, const fs::path& hub_db) {
  Db hub = Db::open_read_only(hub_db);
  Db db = Db::open(spoke_db);
  db.exec("PRAGMA synchronous = FULL");
  std::chrono::steady_clock::duration spent{};
  auto t0 = std::chrono::steady_clock::now();
  db.exec("PRAGMA foreign_keys = OFF");
  {
    Txn txn(db);
    const auto& defs = sync_tables();
    SearchReload search(db);
    for (auto it = defs.rbegin(); it != defs.rend(); ++it) db.exec(std::string("DELETE FROM ") + it->member);
    for (size_t t = 0; t < defs.size(); ++t) {
      spent += std::chrono::steady_clock::now() - t0;
      std::vector<Value> cells = load_rows(hub, defs[t]);
      t0 = std::chrono::steady_clock::now();
      std::string cols, params;
      for (size_t c = 0; c < defs[t].columns.size(); ++c) {
        cols += std::string(c ? ", " : "") + defs[t].columns[c].name;
        params += (c ? ", ?" : "?") + std::to_string(c + 1);
      }
      Stmt st(db, std::string("INSERT INTO ") + defs[t].member + " (" + cols + ") VALUES (" + params + ")");
      sqlite3_stmt* h = st.handle();
      size_t n = defs[t].columns.size();
      for (size_t r = 0; r < cells.size(); r += n) {
        for (size_t c = 0; c < n; ++c) {
          const Value& v = cells[r + c];
          int i = static_cast<int>(c + 1);
          if (auto* x = std::get_if<int64_t>(&v.v)) sqlite3_bind_int64(h, i, *x);
          else if (auto* d = std::get_if<double>(&v.v)) sqlite3_bind_double(h, i, *d);
          else if (auto* text = std::get_if<std::string>(&v.v))
            sqlite3_bind_text(h, i, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
          else sqlite3_bind_null(h, i);
        }
        if (sqlite3_step(h) != SQLITE_DONE) std::fprintf(stderr, "insert failed: %s\n", sqlite3_errmsg(db.handle()));
        sqlite3_reset(h);
      }
    }
    search.finish();
    txn.commit();
  }
  db.exec("PRAGMA foreign_keys = ON");
  spent += std::chrono::steady_clock::now() - t0;
  return std::chrono::duration<double>(spent).count();
}

// `count` unsent changes of the kinds a desk makes all day, on the bench
// clinic's rows: new owners with a pet each, edits of owners, visits with
// a record, a queue entry and an invoice, appointments.
void queue_unsent(Db& db, int count) {
  Txn txn(db);
  for (int i = 0; i < count; ++i) {
    char suffix[16], owner[16], pet[16];
    std::snprintf(suffix, sizeof suffix, "%07d", i);
    std::snprintf(owner, sizeof owner, "O-%06d", i * 37 % 20000);
    std::snprintf(pet, sizeof pet, "P-%06d", i * 37 % 30000);
    std::string id = std::string("KD-U") + suffix, user = "U-000001";
    int64_t t = 1700000000 + i;
    switch (i % 6) {
      case 0:
        queue_pending_change(db, "/owners", "POST", to_json_text(CreateOwnerPayload{id, "Walk-in " + id, "555", t, user}));
        break;
      case 1:
        queue_pending_change(db, std::string("/owners/") + owner, "PATCH",
                             to_json_text(UpdateOwnerPayload{"Renamed " + id, "555", user}));
        break;
      case 2:
        queue_pending_change(db, "/medical_records", "POST",
                             to_json_text(CreateMedicalRecordPayload{id, pet, "Seen today", t, user, {}}));
        break;
      case 3:
        queue_pending_change(db, "/queue", "POST", to_json_text(CreateQueuePayload{id, pet, std::nullopt, t, user}));
        break;
      case 4:
        queue_pending_change(db, "/invoices", "POST",
                             to_json_text(CreateInvoicePayload{id, pet, {{"Exam", 30.0}, {"Tag", 2.5}}, user}));
        break;
      default:
        queue_pending_change(db, "/appointments", "POST",
                             to_json_text(CreateAppointmentPayload{id, pet, "Check", t, t + 1800, std::nullopt, user}));
    }
  }
  txn.commit();
}

}  // namespace

int main(int argc, char** argv) {
  bool pulls_only = argc > 1 && std::string(argv[1]) == "pull";
  int rounds = pulls_only ? (argc > 2 ? std::atoi(argv[2]) : 3) : 1;
  int unsent = pulls_only && argc > 3 ? std::atoi(argv[3]) : 0;
  int scale = pulls_only && argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  curl_global_init(CURL_GLOBAL_ALL);
  setenv("KESTROVA_ADMIN_PASSWORD", kAdminPassword, 1);
  setenv("KESTROVA_HUB_MONITOR_MS", "86400000", 1);  // only the bench drives the spoke
  TempDir hub_home, spoke_home, floor_home;
  uint16_t port = free_port();
  fs::path hub_data = prepare(hub_home.path, "hub", port, "AAAA-0001");
  auto built = std::chrono::steady_clock::now();
  Db::open(hub_data / "kestrova.db").exec(clinic_sql(scale));
  std::printf("the clinic %d times over, built in %.1f s\n", scale, seconds_since(built));
  fs::path spoke_data = prepare(spoke_home.path, "spoke", port, "BBBB-0002");
  fs::path floor_data = prepare(floor_home.path, "spoke", port, "CCCC-0003");

  Process hub({KESTROVA_BIN, "--headless", "--port", "0"},
              {{"XDG_DATA_HOME", hub_home.path.string()}, {"TMPDIR", hub_home.path.string()},
               {"KESTROVA_HEADLESS_KEY", "bench"}, {"KESTROVA_ADMIN_PASSWORD", kAdminPassword}});
  if (hub.wait_for_line("Embedded HTTP Server listening on ", std::chrono::seconds(60)).empty()) {
    std::fprintf(stderr, "the hub did not start: %s\n", hub.read_stderr().c_str());
    return 1;
  }

  std::string pull_url = "http://127.0.0.1:" + std::to_string(port) + "/sync/pull";
  std::string envelope = serialize_envelope(*encrypt_payload("{}", kToken));
  fs::path saved = floor_home.path / "answer.bin";
  if (save_answer(pull_url, envelope, saved) != 200) {
    std::fprintf(stderr, "the hub did not answer a first pull: %s\n", hub.read_stderr().c_str());
    return 1;
  }
  PlainAnswer reference(saved);

  AppRuntime spoke = setup_app(spoke_data);
  CountingSink events;
  auto quiet = [](const std::string&) {};
  if (unsent > 0) {
    auto l = spoke.state.db->lock();
    queue_unsent(l.db(), unsent);
    std::printf("the desk holds %d unsent changes\n", unsent);
  }

  for (int round = 1; round <= rounds; ++round) {
    size_t bytes = 0, ref_bytes = 0;
    double answer_s = hub_answer_s(pull_url, envelope, &bytes);
    double ref_s = reference.read_s(&ref_bytes);
    double insert_s = insert_rows_s(floor_data / "kestrova.db", hub_data / "kestrova.db");
    malloc_trim(0);
    long rss_before = status_mb("VmRSS:");
    reset_peak();
    HttpClient pull_client(pull_limits());
    auto t0 = std::chrono::steady_clock::now();
    auto pulled = pull_from_hub(&events, *spoke.state.db, pull_client, quiet);
    double pull_s = seconds_since(t0);
    if (!pulled) {
      std::fprintf(stderr, "pull failed: %s\n", pulled.error.c_str());
      return 1;
    }
    double floor_s = ref_s + insert_s;
    std::printf("round %d: pull %.2f s from request to sync-complete, peak RSS %ld MB above its start; "
                "floor %.2f s (plain socket's answer of %.1f MB %.2f s + row inserts %.2f s); pull/floor %.2f; "
                "the hub's answer %.2f s (%.0f MB/s, plain socket %.0f MB/s)\n",
                round, pull_s, status_mb("VmHWM:") - rss_before, floor_s, ref_bytes / 1e6, ref_s, insert_s,
                pull_s / floor_s, answer_s, bytes / 1e6 / answer_s, ref_bytes / 1e6 / ref_s);
    std::fflush(stdout);
  }
  if (unsent > 0) {
    auto l = spoke.state.db->lock();
    Stmt st(l.db(), "SELECT (SELECT COUNT(*) FROM owners WHERE id LIKE 'KD-U%' OR name LIKE 'Renamed KD-U%') + "
                    "(SELECT COUNT(*) FROM medical_records WHERE id LIKE 'KD-U%') + "
                    "(SELECT COUNT(*) FROM clinic_queue WHERE id LIKE 'KD-U%') + "
                    "(SELECT COUNT(*) FROM invoices WHERE id LIKE 'KD-U%') + "
                    "(SELECT COUNT(*) FROM appointments WHERE id LIKE 'KD-U%')");
    st.first_row();
    std::printf("after the last pull the desk shows %lld of its %d unsent changes\n",
                static_cast<long long>(st.int64(0)), unsent);
  }
  if (pulls_only) return 0;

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
  auto t0 = std::chrono::steady_clock::now();
  Result<int64_t> r = replay_pending_changes(&events, *spoke.state.db, client, quiet);
  double replay_s = seconds_since(t0);
  std::printf("replay of %d changes: %.2f s, %.0f changes/s (%lld marked%s%s)\n", kChanges, replay_s,
              kChanges / replay_s, static_cast<long long>(r ? *r : 0), r ? "" : ", stopped: ", r.error.c_str());
  Db hub_db = Db::open_read_only(hub_data / "kestrova.db");
  Stmt st(hub_db, "SELECT COUNT(*) FROM owners WHERE id LIKE 'KD-B%'");
  st.step();
  std::printf("the hub holds %lld of them\n", static_cast<long long>(st.int64(0)));
  return 0;
}
