// What the hub benches share: the real program as a hub on a temp data
// folder, and a curl write callback that counts an answer's bytes.
#pragma once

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

}  // namespace kestrova::test
