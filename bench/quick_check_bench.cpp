// The integrity check at start on clinics of 20 MB and 200 MB: PRAGMA
// quick_check alone, and a whole start to the ready line with it.
//
//   quick_check_bench [--benchmark_filter=...]
//
// The clinic files are made once per run (a few seconds for the larger).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <map>

#include "support/process.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

// A data folder whose kestrova.db has grown to at least `mb` megabytes of
// owners, pets, medical records with long notes and audit rows.
const TempDir& clinic_of(int mb) {
  // Keyed by size, so both benchmarks work on the same folder for 20 and the same one for 200. The
  // map is static and holds pointers, so a returned reference stays good when another size is
  // added.
  static std::map<int, std::unique_ptr<TempDir>> made;
  auto& dir = made[mb];
  if (dir) return *dir;
  dir = std::make_unique<TempDir>();
  fs::path data = dir->path / "org.kestrova.app";
  setenv("KESTROVA_ADMIN_PASSWORD", kAdminPassword, 1);
  AppRuntime rt = setup_app(data);
  auto l = rt.state.db->lock();
  Db& db = l.db();
  // Skips the waits for the disk while filling; this connection only builds the file and is not
  // the one timed.
  db.exec("PRAGMA synchronous = OFF");
  std::string notes(1500, 'n');
  Txn txn(db);
  Stmt owner(db, "INSERT INTO owners (id, name, phone, created_at) VALUES (?1, ?2, '555-0100', 1)");
  Stmt pet(db, "INSERT INTO pets (id, owner_id, name, species, breed) VALUES (?1, ?2, 'Rex', 'dog', 'Beagle')");
  Stmt record(db, "INSERT INTO medical_records (id, pet_id, notes, date_added) VALUES (?1, ?2, ?3, 1)");
  Stmt audit(db,
             "INSERT INTO audit_logs (user_id, action, target_id, details, timestamp) VALUES ('U-000001', "
             "'create_medical_record', ?1, 'Created medical record for pet: KP', 1)");
  const int64_t target = int64_t{mb} << 20;
  for (int i = 0;; ++i) {
    std::string o = "KO-" + std::to_string(i), p = "KP-" + std::to_string(i);
    owner.bind_all({o, "Owner " + std::to_string(i)});
    owner.run();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // insert is reset before the next round.
    sqlite3_reset(owner.handle());
    pet.bind_all({p, o});
    pet.run();
    sqlite3_reset(pet.handle());
    for (int k = 0; k < 4; ++k) {
      std::string r = "KR-" + std::to_string(i) + "-" + std::to_string(k);
      record.bind_all({r, p, notes + std::to_string(i)});
      record.run();
      sqlite3_reset(record.handle());
      audit.bind_all({r});
      audit.run();
      sqlite3_reset(audit.handle());
    }
    // The size is looked at after owners 999, 1999 and so on. A thousand owners bring 4,000 notes
    // of over 1,500 bytes, some 6 MB, so the file can pass its target by about that much.
    if (i % 1000 == 999) {
      // The page count includes pages added by the still open transaction, so the growth shows
      // before the commit.
      Stmt size(db, "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
      size.first_row();
      if (size.int64(0) >= target) break;
    }
  }
  txn.commit();
  return *dir;
}

void BM_QuickCheck(benchmark::State& state) {
  // Building the clinic happens before the loop and so stays out of the timing.
  fs::path file = clinic_of(static_cast<int>(state.range(0))).path / "org.kestrova.app" / "kestrova.db";
  state.counters["MB"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
  for (auto _ : state) {
    // A new connection each time, so no pass finds pages in SQLite's own cache from the one
    // before; opening is part of the time.
    Db db = Db::open(file);
    Stmt st(db, "PRAGMA quick_check");
    st.first_row();
    // A sound file gives the single row "ok"; otherwise the first row already names a problem.
    if (st.text(0) != "ok") state.SkipWithError("the file is damaged");
  }
}
BENCHMARK(BM_QuickCheck)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StartupToReadyLine(benchmark::State& state) {
  const TempDir& dir = clinic_of(static_cast<int>(state.range(0)));
  std::map<std::string, std::string> env = {
      {"XDG_DATA_HOME", dir.path.string()}, {"KESTROVA_HEADLESS_KEY", "bench"}};
  for (auto _ : state) {
    Process p({KESTROVA_BIN, "--headless"}, env);
    if (p.wait_for_line("Headless shell listening on ", std::chrono::seconds(60)).empty())
      state.SkipWithError(("no ready line: " + p.read_stderr()).c_str());
    // Shutdown is not timed, but it is waited for, so two programs never share the folder.
    state.PauseTiming();
    p.signal(SIGTERM);
    p.wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupToReadyLine)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
