// The probe's ping against the real hub binary on loopback, with a waiting
// queue of 45,000 entries (the queue is never pruned): the bytes of the
// answer (head and body) and the time of one ping, as spokes of the last
// round pinged (GET /queue, answered with the whole queue) and as ours ping
// now (GET /sync/ping, bound). Nothing is asserted.
//   ping_bench [entries]
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "bench_hub.h"
#include "link/binding.h"

using namespace kestrova;
using namespace kestrova::test;
using Clock = std::chrono::steady_clock;

namespace {

// One ping; answers its status and adds the answer's bytes to `bytes`.
long ping(const std::string& url, const std::string& envelope, size_t& bytes, double& seconds) {
  CURL* c = curl_easy_init();
  bytes = 0;
  curl_slist* h = enveloped_get(c, url, envelope, "BNCH-PING", &bytes);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, count_bytes);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &bytes);
  auto t0 = Clock::now();
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_ALL);
  int entries = argc > 1 ? std::atoi(argv[1]) : 45000;
  BenchHub hub([entries](Db& db) {
    db.exec("INSERT INTO owners VALUES ('O1', 'Ann Lee', '555', 1);"
            "INSERT INTO pets VALUES ('P1', 'O1', 'Rex', 'dog', 'Lab');");
    db.run("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
           "INSERT INTO clinic_queue SELECT printf('Q-%06d', i), 'P1', 'done', 1700000000 + i, "
           "'Seen for a routine check and vaccination, owner informed' FROM n",
           {int64_t{entries - 1}});
  });

  std::string body = R"({"ping":true})";
  auto head = binding_head({"GET", "/sync/ping", std::nullopt, static_cast<int64_t>(std::time(nullptr))}, body);
  struct {
    const char* name;
    std::string path, envelope;
  } pings[] = {
      {"GET /queue (the last round's ping)", "/queue", seal(body)},
      {"GET /sync/ping (bound)", "/sync/ping", seal(*head + body.substr(1))},
  };
  for (auto& p : pings) {
    size_t bytes = 0;
    double s = 0;
    long status = ping(hub.base + p.path, p.envelope, bytes, s);
    std::printf("%s with %d queue entries: status %ld, answer %zu bytes (head and body), %.1f ms\n", p.name, entries,
                status, bytes, s * 1000);
  }
  return 0;
}
