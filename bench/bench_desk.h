// What the benches that drive the program over HTTP share: its settings on
// a bench's data folder, curl's sinks for an answer, and the CPU time a
// process has used and the bytes it has written.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include <stdlib.h>
#include <vector>

#include "core/db.h"
#include "core/schema.h"
#include "support/process.h"
#include "support/test_support.h"

namespace kestrova::test {

// The program's environment on the data folder `data_home` (its
// XDG_DATA_HOME): a known headless key and administrator password, and no
// hub monitor pass while a bench runs.
inline std::map<std::string, std::string> desk_env(const std::filesystem::path& data_home) {
  return {{"XDG_DATA_HOME", data_home.string()},
          {"KESTROVA_HEADLESS_KEY", "bench"},
          {"KESTROVA_ADMIN_PASSWORD", kAdminPassword},
          {"KESTROVA_HUB_MONITOR_MS", "3600000"}};
}

// A clinic's data folder as the program makes it (its schema and seed
// rows), then filled by `sql` run on its file in one go (a failure is
// printed): the program is started once on `data_home` and stopped.
inline void make_and_fill(const std::filesystem::path& data_home, const std::string& sql,
                          std::chrono::seconds start_within) {
  {
    Process first({KESTROVA_BIN, "--headless"}, desk_env(data_home));
    first.wait_for_line("Headless shell listening on ", start_within);
    first.signal(SIGTERM);
    first.wait();
  }
  sqlite3* h = nullptr;
  sqlite3_open((data_home / "org.kestrova.app" / "kestrova.db").c_str(), &h);
  char* err = nullptr;
  if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) std::fprintf(stderr, "fill: %s\n", err);
  sqlite3_free(err);
  sqlite3_close(h);
}

// A clinic file of an earlier release in `data_home` (its
// org.kestrova.app/kestrova.db): our tables and seed rows as this build's
// schema makes them, with no search index, so every program under test
// starts on it as on a clinic it has never seen; `pets` pets and 2/3 as
// many owners (many_pets_sql). In WAL mode, checkpointed.
inline void make_clinic_file(const std::filesystem::path& data_home, long pets) {
  std::filesystem::path dir = data_home / "org.kestrova.app";
  std::filesystem::create_directories(dir);
  Db db = Db::open(dir / "kestrova.db");
  db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF");
  db.exec("BEGIN");
  create_schema(db);
  seed_rows(db, 1, [] { return std::string(kAdminPassword); });
  db.exec("UPDATE users SET password_changed = 1");
  db.exec(many_pets_sql(pets));
  db.exec("COMMIT");
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The 1-minute load average, printed beside a bench's figures.
inline double load_average() {
  double l[1] = {0};
  getloadavg(l, 1);
  return l[0];
}

// The programs a bench compares: KESTROVA_BINS (separated by ":"), else
// KESTROVA_BASE_BIN when set and this build's.
inline std::vector<std::string> bench_programs() {
  std::vector<std::string> out;
  if (const char* bins = std::getenv("KESTROVA_BINS")) {
    std::stringstream list(bins);
    for (std::string b; std::getline(list, b, ':');)
      if (!b.empty()) out.push_back(b);
    return out;
  }
  if (const char* base = std::getenv("KESTROVA_BASE_BIN")) out.push_back(base);
  out.push_back(KESTROVA_BIN);
  return out;
}

// For CURLOPT_WRITEFUNCTION (or HEADERFUNCTION): adds the bytes to the
// size_t its data points at and drops them.
inline size_t count_bytes(char*, size_t s, size_t n, void* total) {
  *static_cast<size_t*>(total) += s * n;
  return s * n;
}

// For CURLOPT_WRITEFUNCTION: appends the bytes to the std::string its data
// points at.
inline size_t keep_bytes(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// CPU time (user and system) process `pid` has used so far, in ms.
inline double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bytes process `pid` has had written to storage so far (its /proc io
// write_bytes), in MB.
inline double process_written_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  unsigned long long v = 0;
  while (in >> key >> v)
    if (key == "write_bytes:") return static_cast<double>(v) / 1e6;
  return 0;
}

}  // namespace kestrova::test
