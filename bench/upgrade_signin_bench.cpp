// What a desk waits for on the first start after an upgrade of a large
// clinic whose earlier release built its search index: the first sign-in
// and save once the start's checks let writes in, then sign-ins and saves
// in turn, 200 ms apart, while the program takes the earlier index's
// objects out and builds its own, until its index is filled.
//
//   KESTROVA_EARLIER_BIN=<old tree>/build/kestrova upgrade_signin_bench [N ...]
//                            N pets (default 150000 1500000), 2N/3 owners
//
// The earlier file: the shared generator's (bench_desk.h), on which
// KESTROVA_EARLIER_BIN (a build of 2e70a88, say) was started and left
// until its index was whole and it was idle, then stopped with SIGTERM.
// With KESTROVA_BENCH_DATA set it is kept there as
// clinic-<N>-<the folder two above that binary>.db (so
// clinic-1500000-old-2e70a88.db) and made only when missing.
// KESTROVA_BINS names the programs that upgrade it, separated by ":" (else
// KESTROVA_BASE_BIN, when set, and this build's); each round
// (KESTROVA_BENCH_ROUNDS, default 3) starts every program in turn on a
// fresh copy of it.
//
// Through the headless shell: after the ready line, a sign-in every 20 ms
// until one is not refused for the start's check of a large file ("held":
// from the ready line until that one was sent); that sign-in is the first,
// and a save (create_owner) right after it the first save. Then, 200 ms
// after each answer, a sign-in or a save in turn (a sign-in holds the
// writer's lock for its bcrypt, so the writer is free between calls),
// until the file, read beside the program read-only, says the index
// filled (both tables' state, every release since 88c35d3) and none of the
// earlier index's objects is there as the earlier file had it (its FTS5
// tables' shadow tables aside, and those this build's index has too):
// "filled", from the start. Each call's wall time as the client sees it:
// the first, the median and the worst, and how many took over a second.
// Each line ends with the 1-minute load average taken at the start.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_desk.h"
#include "support/test_support.h"

using namespace kestrova::test;
using Clock = std::chrono::steady_clock;
using njson = nlohmann::json;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using Objects = std::set<std::pair<std::string, std::string>>;

// The index's objects in `file` (name and CREATE statement), an FTS5
// table's shadow tables left out: they go with their table, and a later
// FTS5 index makes them again alike.
Objects index_objects(const fs::path& file) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  Objects all;
  std::vector<std::string> virtuals;
  if (sqlite3_prepare_v2(h, "SELECT name, coalesce(sql, '') FROM sqlite_master", -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      if (!kestrova::is_search_index_object(name)) continue;
      all.insert({name, sql});
      if (sql.starts_with("CREATE VIRTUAL TABLE")) virtuals.push_back(name);
    }
  sqlite3_finalize(st);
  sqlite3_close(h);
  Objects out;
  for (const auto& o : all) {
    bool shadow = false;
    for (const auto& v : virtuals)
      for (const char* s : {"_data", "_idx", "_config", "_docsize", "_content"}) shadow = shadow || o.first == v + s;
    if (!shadow) out.insert(o);
  }
  return out;
}

// The earlier index's objects this build's index has too (as 88c35d3's
// state and marks tables, say) are not waited for: this build's, built
// here on a small clinic.
Objects to_go(const Objects& earlier) {
  TempDir tmp;
  make_clinic_file(tmp.path, 10);
  fs::path file = tmp.path / "org.kestrova.app" / "kestrova.db";
  {
    kestrova::SharedDb db(kestrova::Db::open(file), file);
    kestrova::build_search_index(db);
  }
  Objects own = index_objects(file), out;
  for (const auto& o : earlier)
    if (!own.count(o)) out.insert(o);
  return out;
}

bool filled_and_earlier_gone(const fs::path& file, const Objects& earlier) {
  if (!index_whole(file, false)) return false;
  for (const auto& o : index_objects(file))
    if (earlier.count(o)) return false;
  return true;
}

// The generator's file with the earlier release's index built on it by
// that release (kept in KESTROVA_BENCH_DATA when set).
fs::path indexed_by_earlier(const EarlierClinic& clinic, long pets, const std::string& earlier) {
  std::string tag = fs::path(earlier).parent_path().parent_path().filename().string();
  const char* keep = std::getenv("KESTROVA_BENCH_DATA");
  fs::path file = (keep ? fs::path(keep) : clinic.tmp.path) /
                  ("clinic-" + std::to_string(pets) + "-" + tag + ".db");
  if (fs::exists(file)) return file;
  fs::path home = clinic.copy_for("earlier");
  fs::path made = home / "org.kestrova.app" / "kestrova.db";
  auto t = Clock::now();
  {
    HeadlessDesk desk(earlier, earlier, home);
    if (desk.url.empty()) {
      std::fprintf(stderr, "%s did not start on the file: %s\n", earlier.c_str(), desk.proc.read_stderr().c_str());
      std::exit(1);
    }
    bool whole = false;
    for (int i = 0; i < 18000 && !whole; ++i) {
      whole = index_whole(made);
      if (!whole) usleep(100000);
    }
    if (!whole) {
      std::fprintf(stderr, "%s never made its index whole\n", earlier.c_str());
      std::exit(1);
    }
    desk.settle();
  }
  // What the stop left in the log goes into the file, so a copy of the
  // file alone holds it all.
  sqlite3* h = nullptr;
  sqlite3_open(made.c_str(), &h);
  sqlite3_exec(h, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  fs::copy_file(made, fs::path(file.string() + ".making"), fs::copy_options::overwrite_existing);
  fs::rename(fs::path(file.string() + ".making"), file);
  std::printf("(made by %s in %.0f s)\n", earlier.c_str(), ms_since(t) / 1000);
  return file;
}

struct Calls {
  std::vector<double> ms;
  double median() const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  long over_a_second() const { return std::count_if(ms.begin(), ms.end(), [](double m) { return m > 1000; }); }
  void add(const Calls& c) { ms.insert(ms.end(), c.ms.begin(), c.ms.end()); }
};

struct Figures {
  std::vector<double> held, first_in, first_save, filled, load;
  Calls ins, saves;
};

// One sign-in as the administrator: its wall time, and its answer.
double sign_in(HeadlessDesk& desk, njson& answer) {
  std::string kept = std::exchange(desk.token, ""), out;
  auto t = Clock::now();
  desk.call("login_user", {{"username", "admin"}, {"password", kAdminPassword}}, &out);
  double ms = ms_since(t);
  desk.token = kept;
  answer = njson::parse(out, nullptr, false);
  return ms;
}

double save(HeadlessDesk& desk, int n) {
  std::string out;
  auto t = Clock::now();
  desk.call("create_owner", {{"name", "Upgrade Owner " + std::to_string(n)}, {"phone", "555-2" + std::to_string(n)},
                             {"createdAt", 1700000000}},
            &out);
  double ms = ms_since(t);
  if (!njson::parse(out, nullptr, false).contains("ok")) std::fprintf(stderr, "create_owner: %s\n", out.c_str());
  return ms;
}

void one_start(const std::string& bin, const EarlierClinic& clinic, const fs::path& earlier_file,
               const Objects& earlier, int round, Figures& f) {
  fs::path home = clinic.copy_for("start", earlier_file);
  fs::path file = home / "org.kestrova.app" / "kestrova.db";
  double load = load_average();
  auto t = Clock::now();
  HeadlessDesk desk(bin, bin, home);
  if (desk.url.empty()) {
    std::fprintf(stderr, "%s did not start: %s\n", bin.c_str(), desk.proc.read_stderr().c_str());
    return;
  }
  auto ready = Clock::now();
  njson answer;
  double first_in = 0;
  for (int i = 0; i < 30000 && !answer.contains("ok"); ++i) {
    first_in = sign_in(desk, answer);
    if (!answer.contains("ok")) usleep(20000);
  }
  if (!answer.contains("ok")) {
    std::fprintf(stderr, "%s: no sign-in: %s\n", bin.c_str(), answer.dump().c_str());
    return;
  }
  double held = ms_since(ready) - first_in;
  desk.token = answer["ok"]["session_token"];
  double first_save = save(desk, 0);
  Calls ins, saves;
  double filled = -1;
  for (int n = 1; filled < 0 && n < 18000; ++n) {
    usleep(200000);
    if (filled_and_earlier_gone(file, earlier)) filled = ms_since(t);
    if (n % 2) {
      ins.ms.push_back(sign_in(desk, answer));
      if (!answer.contains("ok")) std::fprintf(stderr, "login_user: %s\n", answer.dump().c_str());
    } else {
      saves.ms.push_back(save(desk, n));
    }
  }
  std::printf("%-44s %5d %8.0f ms | %7.0f ms %7.0f %7.0f %4ld | %7.0f ms %7.0f %7.0f %4ld | %7.1f s %5.1f\n",
              bin.c_str(), round, held, first_in, ins.median(), ins.worst(), ins.over_a_second(), first_save,
              saves.median(), saves.worst(), saves.over_a_second(), filled / 1000, load);
  std::fflush(stdout);
  f.held.push_back(held);
  f.first_in.push_back(first_in);
  f.first_save.push_back(first_save);
  if (filled >= 0) f.filled.push_back(filled / 1000);
  f.load.push_back(load);
  f.ins.add(ins);
  f.saves.add(saves);
}

void run_clinic(long pets, int rounds, const std::string& earlier_bin) {
  auto t = Clock::now();
  EarlierClinic clinic(pets);
  fs::path earlier_file = indexed_by_earlier(clinic, pets, earlier_bin);
  Objects earlier = to_go(index_objects(earlier_file));
  auto [all, index] = sizes_mb(earlier_file);
  std::printf("\n== %ld pets, %ld owners: %s, %.0f MB, its index %.0f MB, %zu objects to go (ready in %.0f s)\n", pets,
              pets * 2 / 3, earlier_file.filename().c_str(), all, index, earlier.size(), ms_since(t) / 1000);
  std::printf("%-44s %5s %11s | %-29s | %-29s | %9s %5s\n", "program", "round", "held", "sign-ins: first median worst >1s",
              "saves: first median worst >1s", "filled", "load");
  std::fflush(stdout);
  std::vector<std::string> bins = bench_programs();
  std::vector<Figures> figures(bins.size());
  for (int r = 1; r <= rounds; ++r)
    for (size_t b = 0; b < bins.size(); ++b) one_start(bins[b], clinic, earlier_file, earlier, r, figures[b]);
  std::printf("-- over %d rounds: the first (median, least-most); every later call's median and worst\n", rounds);
  for (size_t b = 0; b < bins.size(); ++b) {
    const Figures& f = figures[b];
    std::printf("%s: held %s; sign-in first %s, then median %.0f ms, worst %.0f ms, %ld of %zu over 1 s; save first "
                "%s, then median %.0f ms, worst %.0f ms, %ld of %zu over 1 s; filled %s; load %s\n",
                bins[b].c_str(), median_range(f.held, "ms", 0).c_str(), median_range(f.first_in, "ms", 0).c_str(),
                f.ins.median(), f.ins.worst(), f.ins.over_a_second(), f.ins.ms.size(),
                median_range(f.first_save, "ms", 0).c_str(), f.saves.median(), f.saves.worst(), f.saves.over_a_second(),
                f.saves.ms.size(), median_range(f.filled, "s", 1).c_str(), median_range(f.load, "", 1).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* earlier = std::getenv("KESTROVA_EARLIER_BIN");
  if (!earlier || !*earlier) {
    std::fprintf(stderr, "set KESTROVA_EARLIER_BIN to a build of the release whose indexed file is upgraded\n");
    return 2;
  }
  int rounds = 3;
  if (const char* r = std::getenv("KESTROVA_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {150000, 1500000};
  std::printf("upgrade_signin_bench: the earlier release %s; times from the program's start; load %.1f\n", earlier,
              load_average());
  std::fflush(stdout);
  for (long n : sizes) run_clinic(n, rounds, earlier);
}
