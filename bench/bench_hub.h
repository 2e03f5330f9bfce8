// What the hub benches share: the real program as a hub on a temp data
// folder, and a spoke's enveloped GET whose answer is counted and dropped.
#pragma once

#include <curl/curl.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>

#include "hub/hub_client.h"

namespace kestrova::test {

// A hub on loopback at `port` (`base` is its URL); `fill` writes rows into
// its file before it starts. Stopped with SIGTERM at the end, as a clinic
// stops it.
struct BenchHub {
  TempDir tmp;
  uint16_t port = free_port();
  fs::path data = prepare_hub_folder(tmp.path, port);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::unique_ptr<HubProcess> proc;

  explicit BenchHub(const std::function<void(Db&)>& fill = {}) {
    if (fill) {
      Db db = Db::open(data / "kestrova.db");
      fill(db);
    }
    proc = std::make_unique<HubProcess>(tmp.path);
  }
  ~BenchHub() {
    proc->proc.signal(SIGTERM);
    proc->proc.wait();
  }
  // A memory line of the hub's /proc status ("VmRSS", "VmHWM") in MiB.
  double memory_mib(const std::string& key) const { return static_cast<double>(proc->proc.memory_kib(key)) / 1024; }
};

// For CURLOPT_WRITEFUNCTION (or HEADERFUNCTION): adds the bytes to the
// size_t its data points at and drops them.
inline size_t count_bytes(char*, size_t s, size_t n, void* total) {
  *static_cast<size_t*>(total) += s * n;
  return s * n;
}

// Sets `c` up for an enveloped GET of `url` as spoke `machine_id` sends
// it, the answer's body counted into `bytes` and dropped. `url` and
// `envelope` must outlive the transfers; answers the headers, which the
// caller frees once done with `c`.
inline curl_slist* enveloped_get(CURL* c, const std::string& url, const std::string& envelope,
                                 const std::string& machine_id, size_t* bytes) {
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  h = curl_slist_append(h, ("X-Machine-ID: " + machine_id).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, envelope.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count_bytes);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, bytes);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  return h;
}

}  // namespace kestrova::test
