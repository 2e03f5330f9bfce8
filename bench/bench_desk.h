// What the benches that drive the program over HTTP share: its settings on
// a bench's data folder, a clinic file of an earlier release and a copy of
// it per start, the program started headless on one, curl's sinks for an
// answer, the CPU time a process has used and the bytes it has written,
// and whether the pickers' search index in a file is whole and how large.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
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
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "core/schema.h"
#include "core/search_index.h"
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

// A clinic file of an earlier release of `pets` pets (make_clinic_file),
// and a fresh copy of it for each program started, so each builds its own
// index (or none) on a file it alone starts on. With KESTROVA_BENCH_DATA
// set, the file is kept in that folder (clinic-<pets>.db) and made only
// when it is missing there: delete it when the schema changes.
struct EarlierClinic {
  TempDir tmp;
  std::filesystem::path file;

  explicit EarlierClinic(long pets) {
    namespace fs = std::filesystem;
    const char* keep = std::getenv("KESTROVA_BENCH_DATA");
    fs::path home = keep ? fs::path(keep) / (".making-" + std::to_string(pets)) : tmp.path / "made";
    fs::path made = home / "org.kestrova.app" / "kestrova.db";
    file = keep ? fs::path(keep) / ("clinic-" + std::to_string(pets) + ".db") : made;
    if (fs::exists(file)) return;
    fs::remove_all(home);
    make_clinic_file(home, pets);
    if (!keep) return;
    fs::rename(made, file);
    fs::remove_all(home);
  }
  std::filesystem::path db() const { return file; }

  // The data folder `name` (made again when it was there), its
  // org.kestrova.app/kestrova.db a copy of `from` (the clinic file by
  // default).
  std::filesystem::path copy_for(const std::string& name, const std::filesystem::path& from = {}) const {
    std::filesystem::path home = tmp.path / name;
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / "org.kestrova.app");
    std::filesystem::path copy = home / "org.kestrova.app" / "kestrova.db";
    std::filesystem::copy_file(from.empty() ? file : from, copy);
    // On the disk before the program starts: the copy's writeback is not
    // the program's, nor are the waits it puts on the program's syncs.
    int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    return home;
  }
};

// The 1-minute load average, printed beside a bench's figures.
inline double load_average() {
  double l[1] = {0};
  getloadavg(l, 1);
  return l[0];
}

// "median unit (least-most)" of a bench's figures over its rounds ("-"
// when there are none).
inline std::string median_range(std::vector<double> v, const char* unit, int decimals) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*f%s%s (%.*f-%.*f)", decimals, v[v.size() / 2], *unit ? " " : "", unit,
                decimals, v.front(), decimals, v.back());
  return buf;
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

// One counter of process `pid`'s /proc io ("write_bytes",
// "cancelled_write_bytes"), in MB.
inline double process_io_mb(pid_t pid, const std::string& counter) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  unsigned long long v = 0;
  while (in >> key >> v)
    if (key == counter + ":") return static_cast<double>(v) / 1e6;
  return 0;
}

// Bytes process `pid` has had written to storage so far (its /proc io
// write_bytes), in MB.
inline double process_written_mb(pid_t pid) { return process_io_mb(pid, "write_bytes"); }

// A program started headless on the data folder `home` (desk_env), its
// ready line read (`url` stays empty when it never came); stopped with
// SIGTERM when it goes.
struct HeadlessDesk {
  std::string label;
  Process proc;
  std::string url, token;
  CURL* conn = curl_easy_init();
  curl_slist* headers = nullptr;

  HeadlessDesk(std::string name, const std::string& bin, const std::filesystem::path& home)
      : label(std::move(name)), proc({bin, "--headless"}, desk_env(home)) {
    url = wait_for_headless(proc, "bench", std::chrono::seconds(600)).url;
    headers = curl_slist_append(nullptr, "Authorization: Bearer bench");
    headers = curl_slist_append(headers, "Content-Type: application/json");
  }
  ~HeadlessDesk() {
    curl_easy_cleanup(conn);
    curl_slist_free_all(headers);
    proc.signal(SIGTERM);
    proc.wait(std::chrono::seconds(60));
  }

  // Signs in as the administrator, again every 200 ms while refused (a
  // sign-in writes, and writes wait while start-up checks a large file).
  void sign_in() {
    for (int i = 0; i < 3000 && token.empty(); ++i) {
      std::string out;
      call("login_user", {{"username", "admin"}, {"password", kAdminPassword}}, &out);
      nlohmann::json a = nlohmann::json::parse(out, nullptr, false);
      if (a.contains("ok")) token = a["ok"]["session_token"];
      else usleep(200000);
    }
  }

  // One command (with the session once signed in); answers the answer's
  // size. `out` keeps the answer when given.
  size_t call(const std::string& command, nlohmann::json args, std::string* out = nullptr) {
    if (!token.empty()) args["sessionToken"] = token;
    std::string body = args.dump(), target = url + "/ipc/" + command;
    size_t bytes = 0;
    curl_easy_setopt(conn, CURLOPT_URL, target.c_str());
    curl_easy_setopt(conn, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(conn, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(conn, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(conn, CURLOPT_WRITEFUNCTION, out ? keep_bytes : count_bytes);
    curl_easy_setopt(conn, CURLOPT_WRITEDATA, out ? static_cast<void*>(out) : static_cast<void*>(&bytes));
    if (curl_easy_perform(conn) != CURLE_OK) std::fprintf(stderr, "%s failed\n", command.c_str());
    return out ? out->size() : bytes;
  }

  double cpu_ms() const { return process_cpu_ms(proc.pid()); }

  // Until the program is idle: under 20 ms of CPU in half a second (a
  // start's page check of a large file and any index it builds done), or
  // ten minutes.
  void settle() const {
    double before = cpu_ms();
    for (int i = 0; i < 1200; ++i) {
      usleep(500000);
      double now = cpu_ms();
      if (now - before < 20) return;
      before = now;
    }
  }
};

// Read beside the program, read-only, as the sqlite3 shell would: whether
// the pickers' search index in `file` is whole as its release says it:
// both tables filled and, with `marks`, nothing marked (search_index_state
// and the marks' tables, every release since 88c35d3); before those, the
// FTS5 index 2e70a88 made before its ready line, its copies of the texts
// holding every pet and owner.
inline bool index_whole(const std::filesystem::path& file, bool marks = true) {
  std::string state = "SELECT (SELECT count(*) FROM search_index_state WHERE filled_to = 9223372036854775807) = 2";
  if (marks) state += " AND NOT EXISTS (SELECT 1 FROM pet_search_stale) AND NOT EXISTS (SELECT 1 FROM owner_search_stale)";
  // A release whose state has stages is whole only once its words are in.
  std::string staged = state;
  staged.replace(staged.find(") = 2"), 0, " AND stage = 'whole'");
  std::string trigram = "SELECT (SELECT count(*) FROM pet_search_text) = (SELECT count(*) FROM pets) AND (SELECT "
                        "count(*) FROM owner_search_text) = (SELECT count(*) FROM owners)";
  sqlite3* h = nullptr;
  sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  int whole = 0;
  for (const std::string& sql : {staged, state, trigram}) {
    sqlite3_stmt* st = nullptr;
    bool read = sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW;
    if (read) whole = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    if (read) break;
  }
  sqlite3_close(h);
  return whole == 1;
}

// The file's size through its log, and the part of it the pickers' search
// index takes (every object named as one of the index's, this release's or
// an earlier one's: is_search_index_object), in MB, from SQLite's dbstat.
inline std::pair<double, double> sizes_mb(const std::filesystem::path& file) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  double all = 0, index = 0;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "SELECT name, sum(pgsize) FROM dbstat GROUP BY name", -1, &st, nullptr) != SQLITE_OK)
    std::fprintf(stderr, "dbstat: %s\n", sqlite3_errmsg(h));
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    double mb = static_cast<double>(sqlite3_column_int64(st, 1)) / 1e6;
    all += mb;
    if (is_search_index_object(name)) index += mb;
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return {all, index};
}

}  // namespace kestrova::test
