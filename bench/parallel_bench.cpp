// Several clients at once through the real headless shell on a clinic of
// 100,000 owners: the first page of owners while seven clients search,
// read throughput of one client against eight, create_owner one at a time
// and from eight clients (beside raw SQLite running the same statements in
// WAL with a full sync, on the same disk), start-up with 100,000 audit rows
// against an empty clinic, and deleting a pet from a long queue and
// appointment history.
//
//   parallel_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/setup.h"
#include "support/process.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

constexpr int kOwners = 100000;

std::string id_of(const char* kind, int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s-%08X", kind, n);
  return buf;
}

// A data folder set up by the program itself, then filled in bulk.
struct DataFolder {
  TempDir tmp;
  fs::path dir() const { return tmp.path / "org.kestrova.app"; }

  explicit DataFolder(int owners, int audit_rows) {
    setenv("KESTROVA_ADMIN_PASSWORD", kAdminPassword, 1);
    { setup_app(dir()); }
    Db db = Db::open(dir() / "kestrova.db");
    db.exec("BEGIN");
    Stmt o(db, "INSERT INTO owners (id, name, phone, created_at) VALUES (?1, ?2, ?3, ?4)");
    for (int i = 0; i < owners; ++i) {
      o.bind_all({id_of("KD", i), "Owner " + std::to_string(i) + " Smith", "555-" + std::to_string(100000 + i),
                  int64_t{1700000000} + i});
      o.run();
      sqlite3_reset(o.handle());
    }
    Stmt a(db, "INSERT INTO audit_logs (user_id, action, target_id, details, timestamp) VALUES (?1, ?2, ?3, ?4, ?5)");
    // Within the last 30 days, so the start-up pruning keeps them.
    int64_t now = std::time(nullptr);
    for (int i = 0; i < audit_rows; ++i) {
      a.bind_all({"U-000001", "create_owner", id_of("KD", i), "Created owner: Owner " + std::to_string(i),
                  now - 86400 + i % 80000});
      a.run();
      sqlite3_reset(a.handle());
    }
    db.exec("COMMIT");
  }
};

std::map<std::string, std::string> env_for(const TempDir& tmp) {
  return {{"XDG_DATA_HOME", tmp.path.string()},
          {"TMPDIR", tmp.path.string()},
          {"KESTROVA_HEADLESS_KEY", "bench"},
          {"KESTROVA_ADMIN_PASSWORD", kAdminPassword}};
}

size_t keep(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// One keep-alive connection to the shell.
class Client {
 public:
  explicit Client(const std::string& base) : base_(base), c_(curl_easy_init()) {
    h_ = curl_slist_append(nullptr, "Authorization: Bearer bench");
    h_ = curl_slist_append(h_, "Content-Type: application/json");
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, h_);
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
  }
  ~Client() {
    curl_slist_free_all(h_);
    curl_easy_cleanup(c_);
  }
  // The answer's body; "" when the request failed.
  const std::string& call(const std::string& command, const std::string& args) {
    body_.clear();
    std::string url = base_ + "/ipc/" + command;
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c_, CURLOPT_POSTFIELDS, args.c_str());
    if (curl_easy_perform(c_) != CURLE_OK) body_.clear();
    return body_;
  }

 private:
  std::string base_, body_;
  CURL* c_;
  curl_slist* h_;
};

// The shell running on a clinic of 100,000 owners, signed in as admin.
struct Shell {
  DataFolder data{kOwners, 0};
  Process proc{{KESTROVA_BIN, "--headless"}, env_for(data.tmp)};
  std::string base, token;

  Shell() {
    base = wait_for_headless(proc, "bench").url;
    Client c(base);
    auto login = nlohmann::json::parse(
        c.call("login_user", nlohmann::json{{"username", "admin"}, {"password", kAdminPassword}}.dump()), nullptr,
        false);
    if (!login.is_discarded() && login.contains("ok")) token = login["ok"]["session_token"];
    // The initial password's session may only change it first.
    c.call("change_password",
           nlohmann::json{{"oldPassword", kAdminPassword}, {"newPassword", "Bench1pass"}, {"sessionToken", token}}.dump());
  }
  ~Shell() {
    proc.signal(SIGTERM);
    proc.wait();
  }
  std::string first_page() const {
    return nlohmann::json{{"limit", 20}, {"offset", 0}, {"sessionToken", token}}.dump();
  }
  std::string no_match_search() const {
    return nlohmann::json{{"limit", 20}, {"offset", 0}, {"search", "zzqx"}, {"sessionToken", token}}.dump();
  }
};

Shell& shell() {
  static Shell s;
  return s;
}

bool ok(const std::string& body) { return body.rfind("{\"ok\":", 0) == 0; }

void BM_FirstPageWhileSevenSearch(benchmark::State& state) {
  Shell& s = shell();
  std::atomic<bool> stop{false};
  std::vector<std::thread> searchers;
  for (int i = 0; i < 7; ++i)
    searchers.emplace_back([&] {
      Client c(s.base);
      std::string args = s.no_match_search();
      while (!stop) c.call("get_owners", args);
    });
  Client c(s.base);
  std::string args = s.first_page();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!ok(c.call("get_owners", args))) state.SkipWithError("get_owners failed");
    double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ms.push_back(d * 1000);
    state.SetIterationTime(d);
  }
  stop = true;
  for (auto& t : searchers) t.join();
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
}
BENCHMARK(BM_FirstPageWhileSevenSearch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

// Each thread is one client running first pages as fast as it can.
void BM_ReadThroughput(benchmark::State& state) {
  Shell& s = shell();
  Client c(s.base);
  std::string args = s.first_page();
  for (auto _ : state)
    if (!ok(c.call("get_owners", args))) state.SkipWithError("get_owners failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadThroughput)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

std::atomic<int> created{0};

void BM_CreateOwner(benchmark::State& state) {
  Shell& s = shell();
  Client c(s.base);
  for (auto _ : state) {
    std::string args = nlohmann::json{{"name", "New owner " + std::to_string(created++)},
                                      {"phone", "555-0000"},
                                      {"createdAt", 1700000000},
                                      {"sessionToken", s.token}}
                           .dump();
    if (!ok(c.call("create_owner", args))) state.SkipWithError("create_owner failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateOwner)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// What create_owner's statements cost in SQLite alone: the id check, the
// owner and its audit row in one transaction, WAL with a full sync, on the
// same disk as the shell's file: once in a new file holding only the two
// tables, once in a copy of the shell's own clinic (its schema, indexes and
// 100,000 owners, so every index the program keeps is kept here too).
void run_raw_create_owner(benchmark::State& state, sqlite3* db) {
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  int n = 0;
  for (auto _ : state) {
    std::string id = id_of("RAW", n++);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT 1 FROM owners WHERE id = ?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "INSERT INTO owners (id, name, phone, created_at) VALUES (?1, ?2, ?3, ?4)", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, "New owner", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, "555-0000", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 4, 1700000000);
    sqlite3_step(st);
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db,
                       "INSERT INTO audit_logs (user_id, action, target_id, details, timestamp) VALUES (?1, ?2, ?3, "
                       "?4, ?5)",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, "U-000001", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, "create_owner", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, "Created owner: New owner", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 5, 1700000000);
    sqlite3_step(st);
    sqlite3_finalize(st);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawSqliteCreateOwnerWalFull(benchmark::State& state) {
  TempDir tmp;
  sqlite3* db = nullptr;
  sqlite3_open((tmp.path / "raw.db").c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE owners (id TEXT PRIMARY KEY, name TEXT NOT NULL, phone TEXT, created_at INTEGER NOT "
               "NULL); CREATE TABLE audit_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, action "
               "TEXT NOT NULL, target_id TEXT NOT NULL, details TEXT NOT NULL, timestamp INTEGER NOT NULL)",
               nullptr, nullptr, nullptr);
  run_raw_create_owner(state, db);
  sqlite3_close(db);
}
BENCHMARK(BM_RawSqliteCreateOwnerWalFull)->UseRealTime()->MinTime(2.0);

void BM_RawSqliteCreateOwnerWalFullClinicCopy(benchmark::State& state) {
  Shell& s = shell();
  fs::path copy = s.data.tmp.path / "raw-copy.db";
  fs::remove(copy);
  {
    Db live = Db::open_read_only(s.data.dir() / "kestrova.db");
    live.run("VACUUM INTO ?1", {copy.string()});
  }
  sqlite3* db = nullptr;
  sqlite3_open(copy.c_str(), &db);
  run_raw_create_owner(state, db);
  sqlite3_close(db);
}
BENCHMARK(BM_RawSqliteCreateOwnerWalFullClinicCopy)->UseRealTime()->MinTime(2.0);

// Start-up to the ready line; the argument is the number of audit rows.
void BM_StartupWithAuditRows(benchmark::State& state) {
  DataFolder data(0, static_cast<int>(state.range(0)));
  {
    Process first({KESTROVA_BIN, "--headless"}, env_for(data.tmp));  // settles what a first start does
    first.wait_for_line("Headless shell listening on ");
    first.signal(SIGTERM);
    first.wait();
  }
  for (auto _ : state) {
    Process p({KESTROVA_BIN, "--headless"}, env_for(data.tmp));
    if (p.wait_for_line("Headless shell listening on ").empty()) state.SkipWithError("no ready line");
    state.PauseTiming();
    p.signal(SIGTERM);
    p.wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupWithAuditRows)->Arg(0)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(15);

// delete_pet of a pet with a few rows of its own, among 150,000 queue and
// 150,000 appointment rows of other pets.
void BM_DeletePetWithLongHistory(benchmark::State& state) {
  static TestApp* app = [] {
    auto* a = new TestApp;
    auto l = a->lock();
    Db& db = l.db();
    Txn txn(db);
    db.run("INSERT INTO owners (id, name, created_at) VALUES ('KD-H', 'History', 1)");
    Stmt p(db, "INSERT INTO pets (id, owner_id, name, species) VALUES (?1, 'KD-H', 'Old', 'dog')");
    Stmt q(db, "INSERT INTO clinic_queue (id, pet_id, joined_at) VALUES (?1, ?2, 1)");
    Stmt ap(db, "INSERT INTO appointments (id, pet_id, title, start_time, end_time) VALUES (?1, ?2, 'Visit', 1, 2)");
    for (int i = 0; i < 1000; ++i) {
      p.bind_all({id_of("KP", i)});
      p.run();
      sqlite3_reset(p.handle());
    }
    for (int i = 0; i < 150000; ++i) {
      q.bind_all({id_of("KQ", i), id_of("KP", i % 1000)});
      q.run();
      sqlite3_reset(q.handle());
      ap.bind_all({id_of("KA", i), id_of("KP", i % 1000)});
      ap.run();
      sqlite3_reset(ap.handle());
    }
    txn.commit();
    return a;
  }();
  std::string token = app->admin_token();
  int n = 0;
  for (auto _ : state) {
    std::string pet = id_of("KX", n++);
    {
      auto l = app->lock();
      Db& db = l.db();
      db.run("INSERT INTO pets (id, owner_id, name, species) VALUES (?1, 'KD-H', 'Doomed', 'dog')", {pet});
      db.run("INSERT INTO clinic_queue (id, pet_id, joined_at) VALUES (?1, ?2, 1)", {pet + "Q", pet});
      db.run("INSERT INTO appointments (id, pet_id, title, start_time, end_time) VALUES (?1, ?2, 'X', 1, 2)",
             {pet + "A", pet});
    }
    auto t0 = std::chrono::steady_clock::now();
    Answer a = app->call("delete_pet", {{"id", pet}, {"sessionToken", token}});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!a.ok) state.SkipWithError(a.body.c_str());
  }
}
BENCHMARK(BM_DeletePetWithLongHistory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
