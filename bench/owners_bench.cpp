// The owner list and the owner deletion on a clinic of 100,000 owners and
// 150,000 pets, through the dispatcher as the page calls them.
//
//   owners_bench [--benchmark_filter=...]
//
// KESTROVA_BENCH_HISTORY (default 0) adds that many rows each to the queue
// and the appointments of other pets, to see how the deletion scales with
// a long-running clinic's history. KESTROVA_BENCH_SYNC_OFF=1 runs without
// the commit's disk flush, to tell the statements' cost from the flush's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

constexpr int kOwners = 100000;
constexpr int kPets = 150000;

std::string id_of(const char* kind, int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s-%08X", kind, n);
  return buf;
}

struct Clinic {
  TestApp app;
  std::string token;
  int next_owner = kOwners;

  Clinic() {
    token = app.admin_token();
    int history = std::getenv("KESTROVA_BENCH_HISTORY") ? std::atoi(std::getenv("KESTROVA_BENCH_HISTORY")) : 0;
    auto l = app.lock();
    Db& db = l.db();
    if (std::getenv("KESTROVA_BENCH_SYNC_OFF")) db.exec("PRAGMA synchronous = OFF");
    Txn txn(db);
    {
      Stmt st(db, "INSERT INTO owners (id, name, phone, created_at) VALUES (?1, ?2, ?3, ?4)");
      for (int i = 0; i < kOwners; ++i) {
        st.bind_all({id_of("KD", i), "Owner " + std::to_string(i) + " Smith", "555-" + std::to_string(100000 + i),
                     int64_t{1700000000} + i});
        st.run();
        sqlite3_reset(st.handle());
      }
    }
    {
      Stmt st(db, "INSERT INTO pets (id, owner_id, name, species, breed) VALUES (?1, ?2, ?3, 'dog', ?4)");
      for (int i = 0; i < kPets; ++i) {
        st.bind_all({id_of("KP", i), id_of("KD", i % kOwners), "Pet " + std::to_string(i),
                     i % 3 ? Value("Beagle") : Value(nullptr)});
        st.run();
        sqlite3_reset(st.handle());
      }
    }
    {
      Stmt q(db, "INSERT INTO clinic_queue (id, pet_id, joined_at) VALUES (?1, ?2, 1)");
      Stmt a(db, "INSERT INTO appointments (id, pet_id, title, start_time, end_time) VALUES (?1, ?2, 'Visit', 1, 2)");
      for (int i = 0; i < history; ++i) {
        q.bind_all({id_of("KQ", i), id_of("KP", i % kPets)});
        q.run();
        sqlite3_reset(q.handle());
        a.bind_all({id_of("KA", i), id_of("KP", i % kPets)});
        a.run();
        sqlite3_reset(a.handle());
      }
    }
    txn.commit();
  }

  // An owner with five pets, each with two queue rows, two appointments,
  // two medical records with a prescription each, and two invoices with
  // three items each. Answers the owner's id.
  std::string add_owner_with_records() {
    std::string owner = id_of("KD", next_owner++);
    auto l = app.lock();
    Db& db = l.db();
    Txn txn(db);
    db.run("INSERT INTO owners (id, name, created_at) VALUES (?1, 'Doomed', 1)", {owner});
    for (int p = 0; p < 5; ++p) {
      std::string pet = owner + "-P" + std::to_string(p);
      db.run("INSERT INTO pets (id, owner_id, name, species) VALUES (?1, ?2, 'Rex', 'dog')", {pet, owner});
      for (int n = 0; n < 2; ++n) {
        std::string k = pet + "-" + std::to_string(n);
        db.run("INSERT INTO clinic_queue (id, pet_id, joined_at) VALUES (?1, ?2, 1)", {k + "Q", pet});
        db.run("INSERT INTO appointments (id, pet_id, title, start_time, end_time) VALUES (?1, ?2, 'X', 1, 2)",
               {k + "A", pet});
        db.run("INSERT INTO medical_records (id, pet_id, date_added) VALUES (?1, ?2, 1)", {k + "R", pet});
        db.run(
            "INSERT INTO prescriptions (id, pet_id, record_id, medication_name, dosage, frequency, duration, "
            "created_at) VALUES (?1, ?2, ?3, 'M', '1', 'daily', '1 day', 1)",
            {k + "RX", pet, k + "R"});
        db.run("INSERT INTO invoices (id, pet_id, total_amount, created_at) VALUES (?1, ?2, 3.0, 1)", {k + "I", pet});
        for (int i = 1; i <= 3; ++i)
          db.run("INSERT INTO invoice_items (id, invoice_id, description, amount) VALUES (?1, ?2, 'x', 1.0)",
                 {k + "I-I0" + std::to_string(i), k + "I"});
      }
    }
    txn.commit();
    return owner;
  }
};

Clinic& clinic() {
  static Clinic c;  // built once, on first use
  return c;
}

void call_or_fail(benchmark::State& state, const std::string& name, const json& args) {
  Answer a = clinic().app.call(name, args);
  if (!a.ok) state.SkipWithError(a.body.c_str());
  benchmark::DoNotOptimize(a.body);
}

void BM_GetOwnersFirstPage(benchmark::State& state) {
  json args = {{"limit", 20}, {"offset", 0}, {"sessionToken", clinic().token}};
  for (auto _ : state) call_or_fail(state, "get_owners", args);
}
BENCHMARK(BM_GetOwnersFirstPage)->Unit(benchmark::kMillisecond);

void BM_GetOwnersSearchNoMatch(benchmark::State& state) {
  json args = {{"limit", 20}, {"offset", 0}, {"search", "zzqx"}, {"sessionToken", clinic().token}};
  for (auto _ : state) call_or_fail(state, "get_owners", args);
}
BENCHMARK(BM_GetOwnersSearchNoMatch)->Unit(benchmark::kMillisecond);

void BM_DeleteOwnerWithFivePets(benchmark::State& state) {
  for (auto _ : state) {
    std::string owner = clinic().add_owner_with_records();
    auto start = std::chrono::steady_clock::now();
    call_or_fail(state, "delete_owner", {{"id", owner}, {"sessionToken", clinic().token}});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_DeleteOwnerWithFivePets)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
