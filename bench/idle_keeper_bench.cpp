// What an idle desk costs on a clinic file a person has touched with the
// sqlite3 shell, program by program: the file's search index made whole by
// the program, then, with the program stopped, one hand-made change (an
// index or a view of the clinic's named like the search index's, the pets'
// state row deleted), then the program started again. Once its index is
// whole again and the program idle (or after a minute, when it never is),
// five seconds of the program doing nothing for anyone: its CPU time and the bytes it wrote
// (/proc/<pid>/io write_bytes), and whether the index is whole.
//
//   idle_keeper_bench [N]     N pets (default 150000), 2N/3 owners
//
// KESTROVA_BINS names the programs, separated by ":" (else
// KESTROVA_BASE_BIN, when set, and this build's); each round
// (KESTROVA_BENCH_ROUNDS, default 3) runs every program in turn on the
// same case, each on its own copy of the same file; the 1-minute load
// average is printed beside each figure.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_desk.h"
#include "support/process.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;
using Clock = std::chrono::steady_clock;

namespace {

struct Case {
  const char* name;
  const char* shell;
};

const Case kCases[] = {
    {"an index of the clinic's named pet_search_by_name", "CREATE INDEX pet_search_by_name ON pets(name)"},
    {"a view of the clinic's named owner_search_view", "CREATE VIEW owner_search_view AS SELECT name FROM owners"},
    {"the pets' state row deleted", "DELETE FROM search_index_state WHERE name = 'pets'"},
};

void shell(const fs::path& file, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open(file.c_str(), &h);
  char* err = nullptr;
  if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) std::fprintf(stderr, "shell: %s\n", err);
  sqlite3_free(err);
  sqlite3_close(h);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Figures {
  std::vector<double> cpu, mb, whole_ms, load;
  int whole = 0, runs = 0;
};

void one_run(const std::string& bin, const fs::path& older, const Case& c, Figures& f) {
  TempDir tmp;
  fs::path dir = tmp.path / "org.kestrova.app";
  fs::create_directories(dir);
  fs::path file = dir / "kestrova.db";
  fs::copy_file(older / "org.kestrova.app" / "kestrova.db", file);
  {
    Process first({bin, "--headless"}, desk_env(tmp.path));
    first.wait_for_line("Headless shell listening on ", std::chrono::seconds(600));
    for (int i = 0; i < 1200 && !index_whole(file); ++i) usleep(100000);
    first.signal(SIGTERM);
    first.wait(std::chrono::seconds(120));
  }
  shell(file, c.shell);
  f.load.push_back(load_average());
  Process desk({bin, "--headless"}, desk_env(tmp.path));
  auto t = Clock::now();
  desk.wait_for_line("Headless shell listening on ", std::chrono::seconds(600));
  // Until the index is whole and the program has used under 20 ms of CPU
  // in half a second, or a minute.
  double before = process_cpu_ms(desk.pid());
  for (int i = 0; i < 120; ++i) {
    usleep(500000);
    double now = process_cpu_ms(desk.pid());
    bool quiet = now - before < 20;
    before = now;
    if (quiet && index_whole(file)) {
      f.whole_ms.push_back(ms_since(t));
      break;
    }
  }
  double cpu = process_cpu_ms(desk.pid()), mb = process_written_mb(desk.pid());
  usleep(5000000);
  f.cpu.push_back(process_cpu_ms(desk.pid()) - cpu);
  f.mb.push_back(process_written_mb(desk.pid()) - mb);
  f.whole += index_whole(file) ? 1 : 0;
  ++f.runs;
  desk.signal(SIGTERM);
  desk.wait(std::chrono::seconds(120));
}

}  // namespace

int main(int argc, char** argv) {
  long pets = argc > 1 ? std::atol(argv[1]) : 150000;
  int rounds = 3;
  if (const char* r = std::getenv("KESTROVA_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::vector<std::string> bins = bench_programs();
  TempDir older;
  make_clinic_file(older.path, pets);
  std::printf("idle_keeper_bench: %ld pets, %ld owners; 5 s once the index is whole and the program idle (or after a minute)\n", pets,
              pets * 2 / 3);
  for (const Case& c : kCases) {
    std::vector<Figures> figures(bins.size());
    for (int r = 0; r < rounds; ++r)
      for (size_t b = 0; b < bins.size(); ++b) one_run(bins[b], older.path, c, figures[b]);
    std::printf("\n== %s\n", c.name);
    for (size_t b = 0; b < bins.size(); ++b) {
      const Figures& f = figures[b];
      std::printf("%s (load %s): CPU %s, written %s, whole and idle %s after its ready line, whole after the 5 s in %d of %d\n",
                  bins[b].c_str(), median_range(f.load, "", 1).c_str(), median_range(f.cpu, "ms", 0).c_str(),
                  median_range(f.mb, "MB", 2).c_str(), median_range(f.whole_ms, "ms", 0).c_str(), f.whole, f.runs);
    }
    std::fflush(stdout);
  }
}
