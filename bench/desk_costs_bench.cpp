// What a desk pays, program by program, on a clinic file of an earlier
// release (owners and pets as picker_bench makes them, no search index):
// the first start (to its ready line, then until the program is idle, any
// index it builds being built), the file's size and how much of it is the
// pickers' search index, a desk's writes (create_owner, update_owner of an
// owner with pets, create_pet, delete_pet), what one change made alone
// costs until the program is idle again (an owner renamed: its CPU and the
// bytes it wrote), an export's size and time, the import of the older file
// (to its answer, then until idle) and the stop.
//
//   desk_costs_bench [N]     N pets (default 150000), 2N/3 owners
//
// KESTROVA_BINS names the programs, separated by ":" (else
// KESTROVA_BASE_BIN, when set, and this build's); each round (KESTROVA_BENCH_ROUNDS, default 3) runs every
// program in turn, each on its own copy of the same file, so they see the
// same load; the 1-minute load average is printed beside each figure.
// KESTROVA_BENCH_WRITES (default 200) sets how many of each write a round
// makes. Times are wall times as the client sees them; a write's CPU is the
// program's own, per write.
#include <curl/curl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_desk.h"
#include "core/search_index.h"
#include "support/process.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;
using Clock = std::chrono::steady_clock;
using njson = nlohmann::json;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double p95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

struct Desk {
  std::string url, token;
  Process proc;
  CURL* conn = curl_easy_init();
  curl_slist* headers = nullptr;

  Desk(const std::string& bin, const fs::path& home) : proc({bin, "--headless"}, desk_env(home)) {
    headers = curl_slist_append(nullptr, "Authorization: Bearer bench");
    headers = curl_slist_append(headers, "Content-Type: application/json");
  }
  ~Desk() {
    curl_easy_cleanup(conn);
    curl_slist_free_all(headers);
  }

  bool ready() {
    url = wait_for_headless(proc, "bench", std::chrono::seconds(600)).url;
    return !url.empty();
  }

  njson post(const std::string& path, const njson& body) {
    std::string text = body.dump(), target = url + path, out;
    curl_easy_setopt(conn, CURLOPT_URL, target.c_str());
    curl_easy_setopt(conn, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(conn, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(conn, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(conn, CURLOPT_TIMEOUT, 900L);
    curl_easy_setopt(conn, CURLOPT_WRITEFUNCTION, keep_bytes);
    curl_easy_setopt(conn, CURLOPT_WRITEDATA, &out);
    if (curl_easy_perform(conn) != CURLE_OK) return njson();
    return njson::parse(out, nullptr, false);
  }

  njson call(const std::string& command, njson args) {
    if (!token.empty()) args["sessionToken"] = token;
    njson a = post("/ipc/" + command, args);
    if (!a.contains("ok")) std::fprintf(stderr, "%s: %s\n", command.c_str(), a.dump().c_str());
    return a.contains("ok") ? a["ok"] : njson();
  }

  void sign_in() {
    for (int i = 0; i < 3000 && token.empty(); ++i) {
      njson a = post("/ipc/login_user", {{"username", "admin"}, {"password", kAdminPassword}});
      if (a.contains("ok")) token = a["ok"]["session_token"];
      else usleep(100000);
    }
  }

  void answer_dialog(const fs::path& p) { post("/shell/dialogs", {{"answers", {p.string()}}}); }

  // Until the program has been idle for half a second (a start's page
  // check and any index it builds done).
  double settle() {
    auto t = Clock::now();
    double before = process_cpu_ms(proc.pid());
    for (int i = 0; i < 2400; ++i) {
      usleep(500000);
      double now = process_cpu_ms(proc.pid());
      if (now - before < 20) break;
      before = now;
    }
    return ms_since(t) - 500;
  }
};

const char* kWrites[] = {"create_owner", "update_owner", "create_pet", "delete_pet"};
constexpr int kKinds = 4;

struct Figures {
  std::vector<double> ready, idle, file, index, copy, copy_ms, import, import_idle, stop;
  std::vector<double> load;
  std::vector<std::vector<double>> writes = std::vector<std::vector<double>>(kKinds);
  std::vector<double> write_cpu[kKinds];
  std::vector<double> upkeep_cpu;
  std::vector<double> alone_cpu, alone_mb;
};

void one_round(const std::string& bin, const fs::path& older, Figures& f, int writes) {
  TempDir tmp;
  fs::path dir = tmp.path / "org.kestrova.app";
  fs::create_directories(dir);
  fs::copy_file(older / "org.kestrova.app" / "kestrova.db", dir / "kestrova.db");
  f.load.push_back(load_average());
  auto t = Clock::now();
  Desk d(bin, tmp.path);
  if (!d.ready()) {
    std::fprintf(stderr, "%s did not start: %s\n", bin.c_str(), d.proc.read_stderr().c_str());
    return;
  }
  f.ready.push_back(ms_since(t));
  f.idle.push_back(ms_since(t) + d.settle());
  auto [all, index] = sizes_mb(dir / "kestrova.db");
  f.file.push_back(all);
  f.index.push_back(index);
  d.sign_in();

  // A desk's writes, one kind after the other; the owners updated are the
  // clinic's own, each with its pets. Then what they cost with the index's
  // upkeep that follows them, until the program is idle again.
  double all_cpu = process_cpu_ms(d.proc.pid());
  for (int k = 0; k < kKinds; ++k) {
    double cpu = process_cpu_ms(d.proc.pid());
    for (int i = 0; i < writes; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "KD-%08X", i * 37);
      njson args;
      if (k == 0) args = {{"name", "Bench Owner " + std::to_string(i)}, {"phone", "555-1" + std::to_string(i)},
                          {"createdAt", 1700000000}};
      if (k == 1) args = {{"id", id}, {"name", "Renamed Owner " + std::to_string(i)}, {"phone", "(777) 12" + std::to_string(i)}};
      if (k == 2) args = {{"ownerId", id}, {"name", "Bench Pet " + std::to_string(i)}, {"species", "Dog"}, {"breed", "Boxer"}};
      if (k == 3) {
        std::snprintf(id, sizeof id, "KP-%08X", i * 41);
        args = {{"id", id}};
      }
      auto w = Clock::now();
      d.call(kWrites[k], args);
      f.writes[k].push_back(ms_since(w));
    }
    f.write_cpu[k].push_back((process_cpu_ms(d.proc.pid()) - cpu) / writes);
  }
  d.settle();
  f.upkeep_cpu.push_back((process_cpu_ms(d.proc.pid()) - all_cpu) / (kKinds * writes));

  // One change alone, with the index's upkeep after it.
  double cpu = process_cpu_ms(d.proc.pid()), mb = process_written_mb(d.proc.pid());
  d.call("update_owner", {{"id", "KD-00000007"}, {"name", "Alone Owner"}, {"phone", "(777) 0000"}});
  d.settle();
  f.alone_cpu.push_back(process_cpu_ms(d.proc.pid()) - cpu);
  f.alone_mb.push_back(process_written_mb(d.proc.pid()) - mb);

  fs::path copy = tmp.path / "export.db";
  d.answer_dialog(copy);
  auto c = Clock::now();
  d.call("export_database", njson::object());
  f.copy_ms.push_back(ms_since(c));
  std::error_code ec;
  f.copy.push_back(static_cast<double>(fs::file_size(copy, ec)) / 1e6);

  d.answer_dialog(older / "org.kestrova.app" / "kestrova.db");
  auto i = Clock::now();
  d.call("import_database", njson::object());
  f.import.push_back(ms_since(i));
  f.import_idle.push_back(ms_since(i) + d.settle());

  auto s = Clock::now();
  d.proc.signal(SIGTERM);
  d.proc.wait(std::chrono::seconds(120));
  f.stop.push_back(ms_since(s));
}

std::string row(const std::vector<double>& v, const char* unit, int decimals = 0) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*f %s (%.*f-%.*f)", decimals, median(v), unit, decimals,
                v.empty() ? 0 : *std::min_element(v.begin(), v.end()), decimals,
                v.empty() ? 0 : *std::max_element(v.begin(), v.end()));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  long pets = argc > 1 ? std::atol(argv[1]) : 150000;
  int rounds = 3, writes = 200;
  if (const char* r = std::getenv("KESTROVA_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  if (const char* w = std::getenv("KESTROVA_BENCH_WRITES")) writes = std::max(1, std::atoi(w));
  std::vector<std::string> bins = bench_programs();

  TempDir older;
  auto t = Clock::now();
  make_clinic_file(older.path, pets);
  auto [all, index] = sizes_mb(older.path / "org.kestrova.app" / "kestrova.db");
  std::printf("desk_costs_bench: %ld pets, %ld owners: older file %.1f MB (index %.1f), made in %.0f s\n", pets,
              pets * 2 / 3, all, index, ms_since(t) / 1000);

  std::vector<Figures> figures(bins.size());
  for (int r = 0; r < rounds; ++r)
    for (size_t b = 0; b < bins.size(); ++b) one_round(bins[b], older.path, figures[b], writes);

  for (size_t b = 0; b < bins.size(); ++b) {
    const Figures& f = figures[b];
    std::printf("\n== %s (load %s)\n", bins[b].c_str(), row(f.load, "", 1).c_str());
    std::printf("first start: ready %s, idle %s\n", row(f.ready, "ms").c_str(), row(f.idle, "ms").c_str());
    std::printf("file %s, of which the search index %s\n", row(f.file, "MB", 1).c_str(), row(f.index, "MB", 1).c_str());
    for (int k = 0; k < kKinds; ++k)
      std::printf("%-13s median %.2f ms, p95 %.2f ms, CPU %s a write\n", kWrites[k], median(f.writes[k]),
                  p95(f.writes[k]), row(f.write_cpu[k], "ms", 2).c_str());
    std::printf("the writes with the upkeep after them, until idle: CPU %s a write\n", row(f.upkeep_cpu, "ms", 2).c_str());
    std::printf("one owner renamed alone, until idle: CPU %s, written %s\n", row(f.alone_cpu, "ms", 1).c_str(),
                row(f.alone_mb, "MB", 2).c_str());
    std::printf("export: %s, copy %s\n", row(f.copy_ms, "ms").c_str(), row(f.copy, "MB", 1).c_str());
    std::printf("import of the older file: answered %s, idle %s\n", row(f.import, "ms").c_str(),
                row(f.import_idle, "ms").c_str());
    std::printf("stop: %s\n", row(f.stop, "ms").c_str());
  }
  curl_global_cleanup();
}
