// The start's check of the pickers' search index on a large file: once the
// index is whole, the first step of each start compares its copy of the
// texts with the tables and its words with that copy, over every row. Its
// time, in-process, on a copy of the file kept warm in the page cache.
//
//   start_check_bench [N ...]     N pets (default 1500000), 2N/3 owners
//
// Each round (KESTROVA_BENCH_ROUNDS, default 5) is a fresh start's first
// step on the same file; the 1-minute load average is printed beside it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_desk.h"
#include "core/shared_db.h"

using namespace kestrova;
using namespace kestrova::test;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {1500000};
  int rounds = 5;
  if (const char* r = std::getenv("KESTROVA_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  for (long pets : sizes) {
    EarlierClinic clinic(pets);
    fs::path file = clinic.copy_for("check") / "org.kestrova.app" / "kestrova.db";
    SharedDb shared(Db::open(file), file);
    build_search_index(shared);
    std::vector<double> ms, load;
    for (int r = 0; r < rounds; ++r) {
      IndexProgress progress;
      load.push_back(load_average());
      auto t = Clock::now();
      IndexStep step = search_index_step(shared, progress);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      if (step != IndexStep::More || !progress.checked) std::fprintf(stderr, "the first step was not the check\n");
    }
    std::printf("start_check_bench: %ld pets, %ld owners: the start's check %s (load %s)\n", pets, pets * 2 / 3,
                median_range(ms, "ms", 0).c_str(), median_range(load, "", 1).c_str());
    std::fflush(stdout);
  }
}
