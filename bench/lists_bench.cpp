// Whole lists of a large clinic through the headless shell, as the page
// asks for them, beside `sqlite3 -json` on the same query; and a front
// desk's day, with the memory the desk holds afterwards.
//
//   lists_bench [N ...]      whole lists at N owners (default 10000 100000 1000000)
//   lists_bench day [V]      V visits (default 300) on the 100,000-owner clinic
//
// The clinic of N owners has 1.5N pets, N medical records, N/5
// appointments and 500 inventory items. KESTROVA_BINS names the programs
// (separated by ":"; else KESTROVA_BASE_BIN, when set, and this build's),
// measured in turn in the same run, so all see the same load.
// KESTROVA_BENCH_ROUNDS (default 3) sets how many times each program is
// started per clinic.
//
// Times are wall times of the call as the client sees it (best and median
// of the calls after the first) and the CPU time the program spent on it
// (mean), which a loaded machine disturbs less; the same (best of three,
// mean) for the sqlite3 shell writing the same query's JSON to a file,
// start-up included (its start-up alone is printed too).
//
// Memory is the program's resident set from /proc: "idle" once it is
// signed in, "peak" the most it held during a call above what it held just
// before (the kernel's high-water mark is reset before each call; the
// largest of five calls), "held" what it keeps after.
#include <curl/curl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_desk.h"
#include "support/process.h"
#include "support/test_support.h"

using namespace kestrova::test;
using Clock = std::chrono::steady_clock;
using njson = nlohmann::json;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// One clinic's data folder, made once by the program itself (schema and
// seed rows) and then filled in one transaction.
struct ClinicFolder {
  TempDir tmp;
  long owners;
  fs::path db() const { return tmp.path / "org.kestrova.app" / "kestrova.db"; }

  explicit ClinicFolder(long n) : owners(n) {
    std::string sql = R"SQL(
      PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; BEGIN;
      UPDATE users SET password_changed = 1;
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < :O - 1)
        INSERT INTO owners SELECT printf('KD-%08X', i), 'Owner ' || i || ' Smith',
          CASE WHEN i % 4 THEN '555-' || (100000 + i) END, 1700000000 + i FROM n;
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < :O * 3 / 2 - 1)
        INSERT INTO pets SELECT printf('KP-%08X', i), printf('KD-%08X', i % :O), 'Pet ' || i,
          CASE i % 3 WHEN 0 THEN 'Dog' WHEN 1 THEN 'Cat' ELSE 'Rabbit' END,
          CASE WHEN i % 5 THEN 'Beagle "mix"' END FROM n;
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < :O - 1)
        INSERT INTO medical_records SELECT printf('KM-%08X', i), printf('KP-%08X', i % (:O * 3 / 2)),
          'Routine check, weight stable, vaccinations up to date ' || i, 1700000000 + i, '[]' FROM n;
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < :O / 5 - 1)
        INSERT INTO appointments SELECT printf('KA-%08X', i), printf('KP-%08X', i % (:O * 3 / 2)),
          'Check-up', 1700000000 + i * 900, 1700000000 + i * 900 + 1800, CASE WHEN i % 2 THEN 'Bring the card' END FROM n;
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499)
        INSERT INTO inventory SELECT printf('KI-%08X', i), 'Item ' || i, 'medication', 1000000, 'tablets' FROM n;
      COMMIT; PRAGMA wal_checkpoint(TRUNCATE);
    )SQL";
    sql = std::regex_replace(sql, std::regex(":O"), std::to_string(n));
    make_and_fill(tmp.path, sql, std::chrono::seconds(60));
  }

  std::map<std::string, std::string> env() const { return desk_env(tmp.path); }
};

// The program on a clinic folder, signed in as the administrator.
struct Desk {
  Process proc;
  std::string url, token;
  std::vector<CURL*> conns;  // kept alive, as a browser keeps a few
  size_t next = 0;
  curl_slist* headers = nullptr;

  Desk(const std::string& bin, const ClinicFolder& clinic, size_t connections = 1)
      : proc({bin, "--headless"}, clinic.env()) {
    url = wait_for_headless(proc, "bench", std::chrono::seconds(120)).url;
    headers = curl_slist_append(nullptr, "Authorization: Bearer bench");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    for (size_t i = 0; i < connections; ++i) conns.push_back(curl_easy_init());
    // Sign-in writes, and writes wait while start-up checks a large file.
    for (int i = 0; i < 600 && token.empty(); ++i) {
      std::string out;
      call("login_user", {{"username", "admin"}, {"password", kAdminPassword}}, &out);
      njson a = njson::parse(out, nullptr, false);
      if (a.contains("ok")) token = a["ok"]["session_token"];
      else usleep(200000);
    }
  }
  ~Desk() {
    for (CURL* c : conns) curl_easy_cleanup(c);
    curl_slist_free_all(headers);
    proc.signal(SIGTERM);
    proc.wait(std::chrono::seconds(60));
  }

  // One command; answers the answer's size. `out` keeps the body when given.
  size_t call(const std::string& command, njson args, std::string* out = nullptr) {
    if (!token.empty()) args["sessionToken"] = token;
    std::string body = args.dump(), target = url + "/ipc/" + command;
    CURL* c = conns[next++ % conns.size()];
    size_t bytes = 0;
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (out) {
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_bytes);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, out);
    } else {
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count_bytes);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &bytes);
    }
    if (curl_easy_perform(c) != CURLE_OK) std::fprintf(stderr, "%s failed\n", command.c_str());
    return out ? out->size() : bytes;
  }

  long rss() const { return proc.memory_kib("VmRSS"); }
  // CPU time the program has used so far (user and system), in ms.
  double cpu_ms() const { return process_cpu_ms(proc.pid()); }
  long hwm() const { return proc.memory_kib("VmHWM"); }
  void reset_hwm() const { proc.reset_peak_memory(); }
};

struct ListCall {
  const char* label;
  const char* command;
  njson args;
  const char* sql;  // the same query, for sqlite3 -json
};

const std::vector<ListCall>& list_calls() {
  static const std::vector<ListCall> calls = {
      {"pets (whole)", "get_pets", njson::object(),
       "SELECT p.id, p.owner_id, p.name, p.species, p.breed FROM pets p LEFT JOIN owners o ON p.owner_id = o.id "
       "LIMIT -1 OFFSET 0"},
      {"owners (whole)", "get_owners", njson::object(),
       "SELECT id, name, phone, created_at FROM owners LIMIT -1 OFFSET 0"},
      {"records (limit 9999)", "get_medical_records", {{"limit", 9999}, {"offset", 0}},
       "SELECT m.id, m.pet_id, m.notes, m.date_added, m.attachments FROM medical_records m LEFT JOIN pets p ON "
       "m.pet_id = p.id LIMIT 9999 OFFSET 0"},
      {"appointments (all)", "get_appointments", njson::object(),
       "SELECT id, pet_id, title, start_time, end_time, notes FROM appointments"},
      {"inventory (all)", "get_inventory", njson::object(),
       "SELECT id, name, item_type, stock, unit FROM inventory ORDER BY name ASC"},
  };
  return calls;
}

double children_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Wall time; `cpu` gets the CPU time the shell's run took.
double sqlite3_json_ms(const ClinicFolder& clinic, const char* sql, size_t& bytes, double& cpu) {
  std::string out = (clinic.tmp.path / "sqlite3.json").string();
  std::string cmd = "sqlite3 -readonly -json '" + clinic.db().string() + "' \"" + sql + "\" > '" + out + "'";
  double cpu0 = children_cpu_ms();
  auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sqlite3 failed\n");
  double ms = ms_since(t);
  cpu = children_cpu_ms() - cpu0;
  bytes = fs::file_size(out);
  fs::remove(out);
  return ms;
}

struct Program {
  std::string label, bin;
};

std::vector<Program> programs() {
  std::vector<Program> p;
  for (const auto& bin : bench_programs()) p.push_back({bin, bin});
  return p;
}

int rounds() {
  const char* r = std::getenv("KESTROVA_BENCH_ROUNDS");
  return r && std::atoi(r) > 0 ? std::atoi(r) : 3;
}

void whole_lists(long owners) {
  std::printf("\n== %ld owners, %ld pets ==\n", owners, owners * 3 / 2);
  ClinicFolder clinic(owners);
  size_t none = 0;
  double start_cpu = 0, start = sqlite3_json_ms(clinic, "SELECT 1", none, start_cpu);
  std::printf("sqlite3 shell start-up alone (SELECT 1): %.1f ms (cpu %.1f ms)\n", start, start_cpu);
  std::map<std::string, size_t> answers;  // a hash of each list's answer
  for (int round = 0; round < rounds(); ++round) {
    for (const auto& prog : programs()) {
      Desk desk(prog.bin, clinic);
      desk.call("get_connected_devices", njson::object());
      long idle = desk.rss();
      std::printf("%-10s round %d: idle %.1f MiB\n", prog.label.c_str(), round + 1, mib(idle));
      for (const auto& l : list_calls()) {
        std::vector<double> ms, cpu;
        long peak = 0;
        size_t bytes = 0;
        std::string same = "";
        for (int i = 0; i < 5; ++i) {
          long before = desk.rss();
          desk.reset_hwm();
          std::string body;
          double c0 = desk.cpu_ms();
          auto t = Clock::now();
          bytes = desk.call(l.command, l.args, i == 0 ? &body : nullptr);
          ms.push_back(ms_since(t));
          cpu.push_back(desk.cpu_ms() - c0);
          peak = std::max(peak, desk.hwm() - before);
          if (i > 0) continue;
          // Every program must answer the same bytes.
          size_t h = std::hash<std::string>()(body);
          auto [it, first] = answers.emplace(l.label, h);
          same = first ? "" : it->second == h ? ", same answer" : ", ANSWER DIFFERS";
        }
        double first = ms[0];
        std::sort(ms.begin() + 1, ms.end());
        double cpu_mean = (cpu[1] + cpu[2] + cpu[3] + cpu[4]) / 4;  // the clock counts in ticks of 10 ms
        size_t lite_bytes = 0;
        double lite = 1e9, lite_cpu = 0;
        for (int i = 0; i < 3; ++i) {
          double c = 0;
          lite = std::min(lite, sqlite3_json_ms(clinic, l.sql, lite_bytes, c));
          lite_cpu += c / 3;
        }
        std::printf("  %-22s first %8.1f ms, then best %8.1f median %8.1f ms (cpu %7.1f ms) | %6.2f MB | "
                    "peak +%6.1f MiB (%.1fx the answer) | sqlite3 -json best %7.1f ms (cpu %7.1f ms) %6.2f MB%s\n",
                    l.label, first, ms[1], ms[3], cpu_mean, static_cast<double>(bytes) / 1e6, mib(peak),
                    static_cast<double>(peak) * 1024.0 / static_cast<double>(std::max<size_t>(bytes, 1)), lite, lite_cpu,
                    static_cast<double>(lite_bytes) / 1e6, same.c_str());
      }
      std::printf("  held after the lists: %.1f MiB (idle %.1f)\n", mib(desk.rss()), mib(idle));
      std::fflush(stdout);
    }
  }
}

// One patient at the front desk: the booking form reads the patient and
// owner lists, the calendar and the queue refresh, the vet's record, the
// invoice, the queue entry closed.
void visit(Desk& d, int i) {
  std::string pet = [] {
    static int n = 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "KP-%08X", n++);
    return std::string(buf);
  }();
  std::string out;
  d.call("get_pets", njson::object());
  d.call("get_owners", {{"limit", 9999}, {"offset", 0}});
  d.call("create_appointment", {{"petId", pet}, {"title", "Visit " + std::to_string(i)}, {"startTime", 1800000000 + i * 900},
                                {"endTime", 1800000000 + i * 900 + 900}, {"notes", nullptr}});
  d.call("get_appointments", njson::object());
  d.call("create_queue_item", {{"petId", pet}, {"notes", "walk-in"}, {"joinedAt", 1800000000 + i}}, &out);
  std::string queued;
  try {
    queued = njson::parse(out)["ok"];
  } catch (const std::exception&) {
  }
  d.call("get_queue_items", njson::object());
  d.call("create_medical_record", {{"petId", pet}, {"notes", "Seen at the desk"}, {"dateAdded", 1800000000 + i},
                                   {"administeredItems", njson::array()}});
  d.call("get_medical_records", {{"limit", 10}, {"offset", 0}});
  d.call("create_invoice", {{"petId", pet}, {"items", {{"Exam", 45.5}, {"Vaccine", 20.0}}}});
  d.call("get_invoices", {{"limit", 10}, {"offset", 0}});
  d.call("update_queue_item_status", {{"id", queued}, {"status", "done"}});
  d.call("get_inventory", njson::object());
}

void day(int visits) {
  std::printf("\n== a day of %d visits, 100000 owners ==\n", visits);
  ClinicFolder clinic(100000);
  for (int round = 0; round < std::min(rounds(), 2); ++round) {
    for (const auto& prog : programs()) {
      Desk desk(prog.bin, clinic, 4);
      desk.call("get_connected_devices", njson::object());
      long idle = desk.rss();
      desk.reset_hwm();
      auto t = Clock::now();
      for (int i = 0; i < visits; ++i) visit(desk, i);
      double secs = ms_since(t) / 1000;
      long peak = desk.hwm();
      sleep(1);
      long held = desk.rss();
      // Each connection's page cache: SQLite's default of 2000 KiB, for the
      // writer and the pooled readers (at most 8 kept idle).
      double cache = 9 * 2000 / 1024.0;
      std::printf("%-10s round %d: %.1f s; idle %.1f MiB, peak %.1f MiB, held %.1f MiB "
                  "(limit 2 x idle + %.1f MiB page cache = %.1f MiB)\n",
                  prog.label.c_str(), round + 1, secs, mib(idle), mib(peak), mib(held), cache,
                  2 * mib(idle) + cache);
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf("load: ");
  std::fflush(stdout);
  std::system("uptime");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "day") {
    day(args.size() > 1 ? std::atoi(args[1].c_str()) : 300);
  } else {
    std::vector<long> sizes;
    for (const auto& a : args) sizes.push_back(std::atol(a.c_str()));
    if (sizes.empty()) sizes = {10000, 100000, 1000000};
    for (long n : sizes) whole_lists(n);
  }
  std::printf("load: ");
  std::fflush(stdout);
  std::system("uptime");
}
