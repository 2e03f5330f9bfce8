// A spoke's replay against the real hub binary on loopback: 10,000 mixed
// writes sent one after another, as the replay sends its queue in id order
// (creates, updates and deletes of owners, pets, queue entries and
// appointments), each an enveloped request bound as our spokes bind them
// (method, path, change id and time sealed in front of the body) with its
// change id also in X-Change-ID, on one kept-alive connection, so the hub
// checks each binding and records each envelope's nonce and each change's
// answer as it does for a real spoke. Prints the hub-side writes per
// second; nothing is asserted.
//   hub_replay_bench [writes]
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "bench_hub.h"
#include "link/binding.h"

using namespace kestrova;
using namespace kestrova::test;
using Clock = std::chrono::steady_clock;
using njson = nlohmann::json;

namespace {

size_t keep(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

struct Spoke {
  CURL* c = curl_easy_init();
  curl_slist* h = nullptr;
  std::string base;
  long changes = 0;
  explicit Spoke(std::string b) : base(std::move(b)) {
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
  }
  ~Spoke() {
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
  }
  long send(const char* method, const std::string& path, const njson& body) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012lx", static_cast<unsigned>(getpid()), ++changes);
    std::string payload = body.dump();
    auto head = binding_head({method, path, std::string(id), static_cast<int64_t>(std::time(nullptr))}, payload);
    std::string url = base + path, sealed = seal(*head + payload.substr(1)), answer;
    curl_slist_free_all(h);
    h = curl_slist_append(nullptr, "Content-Type: application/json");
    h = curl_slist_append(h, "X-Machine-ID: BNCH-RPLY");
    h = curl_slist_append(h, ("X-Change-ID: " + std::string(id)).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, sealed.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_ALL);
  int writes = argc > 1 ? std::atoi(argv[1]) : 10000;
  BenchHub hub;
  Spoke spoke(hub.base);
  const std::string u = "U-000001";

  // Ten writes a round: an owner and a pet with a queue entry and an
  // appointment, each changed once, then the queue entry and the
  // appointment removed.
  int sent = 0, failed = 0;
  auto t0 = Clock::now();
  for (int i = 0; sent < writes; ++i) {
    std::string k = std::to_string(i), o = "KD-O" + k, p = "KD-P" + k, q = "KD-Q" + k, a = "KD-A" + k;
    njson appt = {{"id", a}, {"pet_id", p}, {"title", "Visit " + k}, {"start_time", 1700000000 + i},
                  {"end_time", 1700001800 + i}, {"user_id", u}};
    struct W {
      const char* method;
      std::string path;
      njson body;
    } round[] = {
        {"POST", "/owners", {{"id", o}, {"name", "Owner " + k}, {"phone", "555"}, {"created_at", 1700000000}, {"user_id", u}}},
        {"POST", "/pets", {{"id", p}, {"owner_id", o}, {"name", "Pet " + k}, {"species", "dog"}, {"user_id", u}}},
        {"POST", "/queue", {{"id", q}, {"pet_id", p}, {"joined_at", 1700000000}, {"user_id", u}}},
        {"POST", "/appointments", appt},
        {"PATCH", "/owners/" + o, {{"name", "Owner " + k + " B"}, {"user_id", u}}},
        {"PATCH", "/pets/" + p, {{"name", "Pet " + k + " B"}, {"species", "dog"}, {"breed", "Lab"}, {"user_id", u}}},
        {"PATCH", "/queue/" + q, {{"status", "in_progress"}, {"user_id", u}}},
        {"PATCH", "/appointments/" + a, appt},
        {"DELETE", "/queue/" + q, {{"user_id", u}}},
        {"DELETE", "/appointments/" + a, {{"user_id", u}}},
    };
    for (const auto& w : round) {
      if (sent == writes) break;
      if (spoke.send(w.method, w.path, w.body) != 200) ++failed;
      ++sent;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("replay: %d mixed writes in %.2f s, %.0f writes/s (%d not answered 200)\n", sent, secs, sent / secs,
              failed);
  return 0;
}
