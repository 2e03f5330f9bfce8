// The hub under load, against the real binary on loopback:
//   hub_bench ping    enveloped GET /sync/ping round trips per second, 8 clients
//   hub_bench pull    GET /sync/pull of a large clinic, one at a time (first
//                     byte, the answer's time and MB/s, peak memory) beside
//                     the same bytes from a plain socket, then 16 at once
//   hub_bench desk    create_owner latency on the hub's own page while 3 spokes pull
//   hub_bench pulls   peak memory of the hub at 1, 4 and 16 pulls at once (a fresh hub each)
// (no argument: all four). Figures are printed; nothing is asserted.
// KESTROVA_BIN names the hub's program (this build's by default), so the
// same bench measures an older build's hub; HUB_BENCH_ROUNDS (default 3)
// sets how many single pulls `pull` makes.
// The clinic's audit rows are recent: start-up prunes rows older than 30
// days, and for a file this large it does so in the background after the
// hub is ready, so with old rows the first answer would still hold them
// and the later ones not.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench_hub.h"

using namespace kestrova;
using namespace kestrova::test;
using Clock = std::chrono::steady_clock;

namespace {

const char* kBigClinic = R"SQL(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
INSERT INTO owners SELECT 'O' || i, 'Owner number ' || i, CASE WHEN i % 3 = 0 THEN NULL ELSE '555-' || i END,
  1700000000 + i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000)
INSERT INTO pets SELECT 'P' || i, 'O' || (1 + i % 20000), 'Pet ' || i, CASE i % 2 WHEN 0 THEN 'dog' ELSE 'cat' END,
  CASE WHEN i % 4 = 0 THEN NULL ELSE 'Breed ' || (i % 50) END FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO medical_records SELECT 'M' || i, 'P' || (1 + i % 30000),
  'Examined; weight stable, vaccinations up to date. Visit ' || i, 1700000000 + i, '[]' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
INSERT INTO invoices SELECT 'I' || i, 'P' || (1 + i % 30000), 45.5 + (i % 100), 'unpaid', 1700000000 + i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150000)
INSERT INTO invoice_items SELECT 'I' || (1 + i % 50000) || '-I' || i, 'I' || (1 + i % 50000), 'Consultation',
  15.25 + (i % 10) FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000)
INSERT INTO prescriptions SELECT 'R' || i, 'P' || (1 + i % 30000), NULL, 'Amoxicillin', '250mg', 'twice daily',
  '10 days', 'With food', 1700000000 + i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO audit_logs (user_id, action, target_id, details, timestamp) SELECT 'U-000001', 'create_owner',
  'O' || i, 'Created owner Owner number ' || i, CAST(strftime('%s', 'now') AS INTEGER) - 100000 + i FROM n;
COMMIT;
)SQL";

// A hub with the large clinic above.
void fill_big(Db& db) { db.exec(kBigClinic); }

// Peak resident memory of the hub process so far, in whole MiB.
long peak_mib(const BenchHub& hub) {
  long kib = hub.proc->proc.memory_kib("VmHWM");
  return kib < 0 ? -1 : kib / 1024;
}

Pull pull(const std::string& base, const std::string& body) {
  return pull_answer(base + "/sync/pull", body, "BNCH-0001");
}

void bench_ping() {
  BenchHub hub;
  const int clients = 8;
  const auto run_for = std::chrono::seconds(3);
  std::atomic<long> done{0}, failed{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&] {
      CURL* c = curl_easy_init();  // one connection per client, kept alive
      std::string url = hub.base + "/sync/ping", body = seal(R"({"ping":true})");
      size_t bytes = 0;
      curl_slist* h = enveloped_get(c, url, body, "BNCH-PING", &bytes);
      while (Clock::now() - start < run_for) {
        long status = 0;
        if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        (status == 200 ? done : failed)++;
      }
      curl_slist_free_all(h);
      curl_easy_cleanup(c);
    });
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("ping: %d clients, %.0f enveloped GET /sync/ping round trips/s (%ld failed)\n", clients, done / secs,
              failed.load());
}

double mb_per_s(size_t bytes, double s) { return s > 0 ? static_cast<double>(bytes) / 1e6 / s : 0; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Pulls at once, each on its own connection, all started together.
std::vector<Pull> pulls_at_once(const std::string& base, const std::string& body, int n) {
  std::vector<Pull> done(static_cast<size_t>(n));
  std::vector<std::thread> spokes;
  for (int i = 0; i < n; ++i) spokes.emplace_back([&, i] { done[static_cast<size_t>(i)] = pull(base, body); });
  for (auto& t : spokes) t.join();
  return done;
}

// The answer's time is curl's, from the request to the last byte. The
// reference (the same bytes from a plain socket, read the same way) is
// read before each pull, so both see the same load.
void bench_pull() {
  BenchHub hub(fill_big);
  long before = peak_mib(hub);
  std::string body = seal("{}");
  fs::path saved = hub.tmp.path / "answer.bin";
  if (save_answer(hub.base + "/sync/pull", body, saved) != 200) {
    std::printf("pull: the hub did not answer a first pull\n");
    return;
  }
  PlainAnswer reference(saved);
  const char* r = std::getenv("HUB_BENCH_ROUNDS");
  int rounds = r && std::atoi(r) > 0 ? std::atoi(r) : 3;
  for (int i = 0; i < rounds; ++i) {
    size_t ref_bytes = 0;
    double ref_s = reference.read_s(&ref_bytes);
    Pull p = pull(hub.base, body);
    std::printf("pull %d: status %ld, %.1f MB, first byte %.3f s, answer %.3f s (%.0f MB/s); plain socket %.3f s "
                "(%.0f MB/s); answer/plain %.2f; hub peak RSS %ld MiB (%ld before)\n",
                i + 1, p.status, p.bytes / 1e6, p.first_byte_s, p.total_s, mb_per_s(p.bytes, p.total_s), ref_s,
                mb_per_s(ref_bytes, ref_s), ref_s > 0 ? p.total_s / ref_s : 0, peak_mib(hub), before);
    std::fflush(stdout);
  }
  const int n = 16;
  auto t0 = Clock::now();
  std::vector<Pull> done = pulls_at_once(hub.base, body, n);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  int ok = 0;
  size_t bytes = 0;
  std::vector<double> times;
  for (const auto& p : done) {
    ok += p.status == 200;
    bytes += p.bytes;
    times.push_back(p.total_s);
  }
  std::printf("pull x%d at once: %d answered 200, answers %.2f-%.2f s (median %.2f), all done in %.2f s "
              "(%.0f MB/s in all); hub peak RSS %ld MiB (%ld before)\n",
              n, ok, *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()),
              median(times), secs, mb_per_s(bytes, secs), peak_mib(hub), before);
}

void bench_parallel_pulls() {
  for (int n : {1, 4, 16}) {
    BenchHub hub(fill_big);
    long before = peak_mib(hub);
    std::string body = seal("{}");
    auto t0 = Clock::now();
    std::vector<Pull> done = pulls_at_once(hub.base, body, n);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    int ok = 0;
    double bytes = 0;
    for (const auto& p : done) {
      ok += p.status == 200;
      bytes = std::max(bytes, static_cast<double>(p.bytes));
    }
    std::printf("pulls x%d: %d answered 200, %.1f MB each, all done in %.2f s, hub peak RSS %ld MiB (%ld before)\n", n,
                ok, bytes / 1e6, secs, peak_mib(hub), before);
  }
}

// Signs in as admin on the hub's own page and changes the initial password
// (until then the session may do nothing else); "" when it cannot. A clinic
// this large is checked for damage after the ready line with writes held, a
// sign-in's too: it is tried again until the check has ended.
std::string desk_sign_in(HubProcess& hub) {
  auto call = [&](const std::string& name, const nlohmann::json& args) { return hub.shell.call(name, args); };
  nlohmann::json login;
  for (auto until = Clock::now() + std::chrono::seconds(120); Clock::now() < until;) {
    login = call("login_user", {{"username", "admin"}, {"password", kAdminPassword}});
    if (!login.is_object() || login.contains("ok")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!login.is_object() || !login.contains("ok")) {
    std::printf("desk: cannot sign in: %s\n", login.dump().c_str());
    return "";
  }
  std::string token = login["ok"]["session_token"];
  auto changed = call("change_password",
                      {{"oldPassword", kAdminPassword}, {"newPassword", "Bench1pass"}, {"sessionToken", token}});
  if (!changed.is_object() || !changed.contains("ok")) {
    std::printf("desk: cannot change the initial password: %s\n", changed.dump().c_str());
    return "";
  }
  return token;
}

void bench_desk() {
  BenchHub hub(fill_big);
  std::string token = desk_sign_in(*hub.proc);
  if (token.empty()) return;
  std::atomic<bool> stop{false};
  std::atomic<int> pulls{0};
  std::vector<std::thread> spokes;
  std::string body = seal("{}");
  for (int s = 0; s < 3; ++s)
    spokes.emplace_back([&] {
      while (!stop) {
        pull(hub.base, body);
        ++pulls;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> ms;
  for (int i = 0; i < 300; ++i) {
    auto t0 = Clock::now();
    auto r = hub.proc->shell.ipc("create_owner", R"({"sessionToken":")" + token + R"(","name":"Desk )" +
                                                     std::to_string(i) + R"(","phone":null,"createdAt":1700000000})");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.body.find("\"ok\"") == std::string::npos) std::printf("create_owner failed: %s\n", r.body.c_str());
  }
  stop = true;
  for (auto& t : spokes) t.join();
  std::sort(ms.begin(), ms.end());
  std::printf("desk: create_owner while 3 spokes pull (%d pulls): p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              pulls.load(), ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_ALL);
  std::string what = argc > 1 ? argv[1] : "all";
  if (what == "ping" || what == "all") bench_ping();
  if (what == "pull" || what == "all") bench_pull();
  if (what == "desk" || what == "all") bench_desk();
  if (what == "pulls" || what == "all") bench_parallel_pulls();
  return 0;
}
