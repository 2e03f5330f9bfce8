// The session and role check that every command runs first, with a busy
// day's worth of live sessions in the table.
#include <benchmark/benchmark.h>

#include "core/ids.h"
#include "core/permission.h"
#include "core/write_frame.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

void BM_CheckPermission(benchmark::State& state) {
  TestApp app;
  std::vector<std::string> users;
  for (int i = 0; i < 50; ++i) users.push_back(app.add_user("user" + std::to_string(i), i % 2 ? "vet" : "staff"));
  std::vector<std::string> tokens;
  for (int64_t i = 0; i < state.range(0); ++i) tokens.push_back(app.session_for(users[i % users.size()]));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(check_permission(app.rt.state, tokens[i], {kAdmin, kStaff, kVet}));
    i = (i + 7919) % tokens.size();
  }
}
BENCHMARK(BM_CheckPermission)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
