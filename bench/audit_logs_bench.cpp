// The first page of the audit log of a busy clinic's month, through the
// command as the page calls it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

void BM_GetAuditLogsFirstPage(benchmark::State& state) {
  TestApp app;
  std::string staff = app.add_user("sam", "staff");
  {
    auto l = app.lock();
    Txn txn(l.db());
    Stmt st(l.db(), "INSERT INTO audit_logs (user_id, action, target_id, details, timestamp) VALUES (?1, ?2, ?3, ?4, ?5)");
    const int64_t start = 1'700'000'000;
    for (int64_t i = 0; i < state.range(0); ++i) {
      // Three writers, one of them since deleted; rows a few seconds apart.
      const char* user = i % 3 == 0 ? "U-000001" : i % 3 == 1 ? staff.c_str() : "KD-GONE0001";
      st.bind_all({user, "create_owner", "KD-" + std::to_string(i), "Created owner: Someone " + std::to_string(i),
                   start + i * 26});
      st.run();
      sqlite3_reset(st.handle());
    }
    txn.commit();
  }
  std::string token = app.admin_token();
  json args = {{"sessionToken", token}};
  for (auto _ : state) {
    Answer a = app.call("get_audit_logs", args);
    if (!a.ok) state.SkipWithError(a.body.c_str());
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_GetAuditLogsFirstPage)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
