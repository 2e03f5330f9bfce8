// The hub's write routes, against the real binary on loopback:
//   hub_writes_bench replay   10,000 mixed writes sent one after another on
//                             one kept-alive connection, as a spoke's replay
//                             sends them: hub-side writes per second
//   hub_writes_bench upload   a 20 MiB attachment: time and the hub's peak
//                             resident memory against the file's size
// (no argument: both). The envelopes are sealed before the clock starts.
// Figures are printed; nothing is asserted.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "core/base64.h"
#include "bench_hub.h"

using namespace kestrova;
using namespace kestrova::test;
using Clock = std::chrono::steady_clock;

namespace {

// The requests below refer to these rows by id: bodies name U-VET, P1 and V1, and the upload's
// path names M1. Change an id here and there together.
const char* kFixture = R"SQL(
INSERT INTO users (id, username, hashed_pw, role, created_at, password_changed) VALUES ('U-VET', 'vet1', 'HASH', 'vet', 1, 1);
INSERT INTO owners VALUES ('O1', 'Ann Lee', NULL, 100);
INSERT INTO pets VALUES ('P1', 'O1', 'Rex', 'dog', NULL);
INSERT INTO medical_records VALUES ('M1', 'P1', NULL, 600, '[]');
INSERT INTO inventory VALUES ('V1', 'Amoxicillin', 'medication', 1000000, 'tablets');
)SQL";

void fill_fixture(Db& db) { db.exec(kFixture); }

// Must return the full byte count: libcurl takes any other value as a write error and ends the
// transfer, which send would report as 0. With no callback, replies would go to stdout among the
// figures.
size_t discard(char*, size_t s, size_t n, void*) { return s * n; }

struct Request {
  std::string method, target, body;
};

// One connection, kept alive, as the replay's client is.
struct Client {
  CURL* c = curl_easy_init();
  // libcurl keeps a pointer to this list rather than a copy, so it is freed only with the client.
  curl_slist* h = curl_slist_append(curl_slist_append(nullptr, "Content-Type: application/json"), "X-Machine-ID: BNCH-0002");
  ~Client() {
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
  }
  // Blocks until the reply is in and returns its HTTP status, or 0 when the transfer itself fails,
  // so a dropped connection also counts as "not 200".
  long send(const std::string& base, const Request& r) {
    std::string url = base + r.target;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // POSTFIELDS below implies POST; this puts PATCH or GET on the request line while the body is
    // still sent.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // The body is not copied, so r must stay alive and unchanged until curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
};

void bench_replay() {
  BenchHub hub(fill_fixture);
  const int n = 10000;
  std::vector<Request> writes;
  writes.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::string k = std::to_string(i), prev = std::to_string(i - 1);
    std::string plain;
    Request r;
    // Order matters: the PATCH at i = 1 names BM-0, created at i = 0, and the payment at i = 3
    // names BI-2, created at i = 2. With n = 10000, cases 0 to 3 come up 1667 times and the other
    // two 1666 times.
    switch (i % 6) {
      case 0:
        r = {"POST", "/medical_records",
             R"({"id":"BM-)" + k + R"(","pet_id":"P1","notes":"visit","date_added":1700000000,"user_id":"U-VET","administered_items":[["V1",1]]})"};
        break;
      case 1:
        r = {"PATCH", "/medical_records/BM-" + std::to_string(i - 1), R"({"notes":"updated )" + k + R"(","user_id":"U-VET"})"};
        break;
      case 2:
        r = {"POST", "/invoices",
             R"({"id":"BI-)" + k + R"(","pet_id":"P1","items":[["Exam",45.5],["Tag",1.25]],"user_id":"U-VET"})"};
        break;
      case 3:
        r = {"PATCH", "/invoices/BI-" + prev + "/pay", R"({"user_id":"U-000001"})"};
        break;
      case 4:
        r = {"PATCH", "/inventory/V1", R"({"change":2,"user_id":"U-VET"})"};
        break;
      default:
        r = {"POST", "/prescriptions",
             R"({"id":"BR-)" + k + R"(","pet_id":"P1","record_id":null,"medication_name":"Amoxicillin","dosage":"250mg","frequency":"daily","duration":"7","instructions":null,"user_id":"U-VET","inventory_item_id":"V1","quantity":1})"};
    }
    r.body = seal(r.body);
    writes.push_back(std::move(r));
  }
  // No connection is opened yet; the first send does that, inside the timed span.
  Client client;
  long failed = 0;
  auto t0 = Clock::now();
  for (const auto& w : writes)
    if (client.send(hub.base, w) != 200) ++failed;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("replay: %d mixed writes in %.2f s, %.0f writes/s (%ld not 200), hub peak RSS %.0f MiB\n", n, secs,
              n / secs, failed, hub.memory_mib("VmHWM"));
}

void bench_upload() {
  BenchHub hub(fill_fixture);
  const size_t size = 20 * 1024 * 1024;
  std::string bytes(size, '\0');
  std::mt19937_64 rng(7);
  // The size is a multiple of 8, so no tail is left unfilled. The fixed seed gives the same bytes
  // on every run.
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(&bytes[i], &v, 8);
  }
  Client client;
  client.send(hub.base, {"GET", "/queue", seal("{}")});  // the connection and the hub warmed up
  for (int round = 1; round <= 2; ++round) {
    bytes[0] = static_cast<char>(round);  // another file each round
    // Base64 turns the 20 MiB into about 26.7 MiB of text before sealing, all of it ahead of the
    // clock.
    Request r{"POST", "/medical_records/M1/attachments",
              seal(R"({"filename":"scan.bin","content_base64":")" + base64_encode(bytes) + "\"}")};
    // VmHWM does not drop when memory is freed, so round 2 can still show round 1's peak;
    // peak_before is printed to tell the two apart. With 30 MiB resident before and a peak of 90,
    // the line reads 60 MiB over, 3.00 x the file.
    double rss = hub.memory_mib("VmRSS"), peak_before = hub.memory_mib("VmHWM");
    auto t0 = Clock::now();
    long status = client.send(hub.base, r);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double peak = hub.memory_mib("VmHWM");
    std::printf("upload %d: 20 MiB file (%.1f MiB envelope), status %ld, %.3f s; hub RSS %.0f MiB before, peak %.0f MiB "
                "(peak before %.0f): %.0f MiB over, %.2f x the file\n",
                round, r.body.size() / 1048576.0, status, secs, rss, peak, peak_before, peak - rss, (peak - rss) / 20.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_ALL);
  // An unknown word matches neither test, so nothing runs and the exit code is still 0.
  std::string what = argc > 1 ? argv[1] : "all";
  if (what == "replay" || what == "all") bench_replay();
  if (what == "upload" || what == "all") bench_upload();
  return 0;
}
