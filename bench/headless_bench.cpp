// Start-up to the ready line on an existing data folder, and the round trip
// of a trivial command through the headless IPC on loopback.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>


#include "support/process.h"
#include "support/test_support.h"

using namespace kestrova::test;

namespace {

std::map<std::string, std::string> env_for(const TempDir& tmp) {
  return {{"XDG_DATA_HOME", tmp.path.string()},
          {"KESTROVA_HEADLESS_KEY", "bench"},
          {"KESTROVA_ADMIN_PASSWORD", kAdminPassword}};
}

void BM_StartupToReadyLine(benchmark::State& state) {
  TempDir tmp;
  {
    Process first({KESTROVA_BIN, "--headless"}, env_for(tmp));  // creates the data folder
    first.wait_for_line("Headless shell listening on ");
    first.signal(SIGTERM);
    first.wait();
  }
  for (auto _ : state) {
    Process p({KESTROVA_BIN, "--headless"}, env_for(tmp));
    if (p.wait_for_line("Headless shell listening on ").empty()) state.SkipWithError("no ready line");
    state.PauseTiming();
    p.signal(SIGTERM);
    p.wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupToReadyLine)->Unit(benchmark::kMillisecond)->Iterations(20);

size_t sink(char*, size_t s, size_t n, void*) { return s * n; }

void BM_IpcRoundTrip(benchmark::State& state) {
  TempDir tmp;
  Process p({KESTROVA_BIN, "--headless"}, env_for(tmp));
  std::string base = wait_for_headless(p, "bench").url;
  if (base.empty()) {
    state.SkipWithError("no ready line");
    return;
  }
  std::string url = base + "/ipc/get_connected_devices";
  CURL* c = curl_easy_init();  // one handle: the connection is kept alive
  curl_slist* h = curl_slist_append(nullptr, "Authorization: Bearer bench");
  h = curl_slist_append(h, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
  for (auto _ : state) {
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("request failed");
  }
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  p.signal(SIGTERM);
  p.wait();
}
BENCHMARK(BM_IpcRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) {
      std::vector<double> s = v;
      std::sort(s.begin(), s.end());
      return s[s.size() / 2];
    });

// One headless process for the clients below, started by the first.
struct SharedHeadless {
  TempDir tmp;
  std::unique_ptr<Process> proc;
  std::string url;
  SharedHeadless() {
    curl_global_init(CURL_GLOBAL_DEFAULT);  // before the clients' threads each start a handle
    proc = std::make_unique<Process>(std::vector<std::string>{KESTROVA_BIN, "--headless"}, env_for(tmp));
    std::string base = wait_for_headless(*proc, "bench").url;
    if (!base.empty()) url = base + "/ipc/get_connected_devices";
  }
  ~SharedHeadless() {
    proc->signal(SIGTERM);
    proc->wait();
  }
};

// The same round trip from 1 or 8 clients at once, each on its own kept-alive
// connection: time per call of one client, and calls per second in total.
void BM_IpcRoundTripClients(benchmark::State& state) {
  static SharedHeadless server;
  if (server.url.empty()) {
    state.SkipWithError("no ready line");
    return;
  }
  CURL* c = curl_easy_init();
  curl_slist* h = curl_slist_append(nullptr, "Authorization: Bearer bench");
  h = curl_slist_append(h, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, server.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
}
BENCHMARK(BM_IpcRoundTripClients)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
