// The first start on a clinic file of an earlier release (no search index
// at all), program by program: the time from the start until the pickers'
// search index is whole, the bytes the program wrote, and the index's size
// in the file afterwards.
//
//   index_fill_bench [N ...]     N pets (default 150000 1500000), 2N/3 owners
//
// KESTROVA_BINS names the programs, separated by ":" (else
// KESTROVA_BASE_BIN, when set, and this build's); each round
// (KESTROVA_BENCH_ROUNDS, default 3) starts every program in turn, each on
// a fresh copy of the same file (made by the shared generator; kept in
// KESTROVA_BENCH_DATA when set, see bench_desk.h).
//
// Whole: the file read beside the program every 100 ms, read-only, as the
// sqlite3 shell would, says both tables filled and nothing marked (the
// state every release since 88c35d3 keeps in search_index_state, its FTS5
// index too; 2e70a88's index is whole at its ready line). Then, once the program is idle (under 20 ms of CPU in half a
// second), its /proc io is read just before it is stopped: write_bytes,
// and cancelled_write_bytes (dirtied pages of a file cut short or deleted
// before they were written out, counted in write_bytes too). The index's
// size: the pages (dbstat) of every object named as one of the index's,
// this release's or an earlier one's, after the stop. Each line ends with
// the 1-minute load average taken at the start.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_desk.h"
#include "support/test_support.h"

using namespace kestrova::test;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Figures {
  std::vector<double> ready, whole, idle, cpu, written, cancelled, index, load;
};

void one_start(const std::string& bin, const EarlierClinic& clinic, int round, Figures& f) {
  fs::path home = clinic.copy_for("start");
  fs::path file = home / "org.kestrova.app" / "kestrova.db";
  double load = load_average(), ready = 0, whole = -1, idle = 0, cpu = 0, written = 0, cancelled = 0;
  auto t = Clock::now();
  {
    HeadlessDesk desk(bin, bin, home);
    if (desk.url.empty()) {
      std::fprintf(stderr, "%s did not start: %s\n", bin.c_str(), desk.proc.read_stderr().c_str());
      return;
    }
    ready = seconds_since(t);
    for (int i = 0; i < 18000 && whole < 0; ++i) {
      if (index_whole(file)) whole = seconds_since(t);
      else usleep(100000);
    }
    desk.settle();
    idle = seconds_since(t);
    cpu = desk.cpu_ms() / 1000;
    written = process_io_mb(desk.proc.pid(), "write_bytes");
    cancelled = process_io_mb(desk.proc.pid(), "cancelled_write_bytes");
  }
  double index = sizes_mb(file).second;
  std::printf("%-44s %5d %7.1f s %7.1f s %7.1f s %7.1f s %9.0f MB %9.0f MB %7.1f MB %5.1f\n", bin.c_str(), round,
              ready, whole, idle, cpu, written, cancelled, index, load);
  std::fflush(stdout);
  f.ready.push_back(ready);
  if (whole >= 0) f.whole.push_back(whole);
  f.idle.push_back(idle);
  f.cpu.push_back(cpu);
  f.written.push_back(written);
  f.cancelled.push_back(cancelled);
  f.index.push_back(index);
  f.load.push_back(load);
}

void run_clinic(long pets, int rounds) {
  auto t = Clock::now();
  EarlierClinic clinic(pets);
  std::error_code ec;
  std::printf("\n== %ld pets, %ld owners: file of an earlier release %.0f MB (ready in %.0f s)\n", pets,
              pets * 2 / 3, static_cast<double>(fs::file_size(clinic.db(), ec)) / 1e6, seconds_since(t));
  std::printf("%-44s %5s %9s %9s %9s %9s %12s %12s %10s %5s\n", "program", "round", "ready", "whole", "idle", "CPU",
              "written", "cancelled", "index", "load");
  std::vector<std::string> bins = bench_programs();
  std::vector<Figures> figures(bins.size());
  for (int r = 1; r <= rounds; ++r)
    for (size_t b = 0; b < bins.size(); ++b) one_start(bins[b], clinic, r, figures[b]);
  std::printf("-- median (least-most) of %d rounds\n", rounds);
  for (size_t b = 0; b < bins.size(); ++b) {
    const Figures& f = figures[b];
    std::printf("%s: whole %s (in %zu of %d), written %s, cancelled %s, index %s, CPU %s, load %s\n",
                bins[b].c_str(), median_range(f.whole, "s", 1).c_str(), f.whole.size(), rounds,
                median_range(f.written, "MB", 0).c_str(), median_range(f.cancelled, "MB", 0).c_str(),
                median_range(f.index, "MB", 1).c_str(), median_range(f.cpu, "s", 1).c_str(), median_range(f.load, "", 1).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  if (const char* r = std::getenv("KESTROVA_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {150000, 1500000};
  std::printf("index_fill_bench: times from the program's start; load %.1f\n", load_average());
  std::fflush(stdout);
  for (long n : sizes) run_clinic(n, rounds);
}
