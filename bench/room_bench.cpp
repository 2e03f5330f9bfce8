// What a clinic sees of a large act on a nearly full disk, program by
// program: the data folder on a small disk of its own (a tmpfs), left with
// a given free space in one step, the act run through the program's own
// headless shell, and `df`'s figures: the free space before, the least
// while the act ran (looked at some ten thousand times a second), and
// after; the act's time to its answer; then the answer as the page shows
// it.
//
//   room_bench pull N MiB...       a new spoke pulls a clinic of N pets and
//                                  2N/3 owners keyed by uuids, as the
//                                  program makes them, from a hub
//   room_bench import N MiB...     a desk that holds that clinic, its
//                                  pickers' index whole, imports it again
//   room_bench walimport N MiB...  a new desk imports that clinic as a file
//                                  in WAL mode with its -wal beside it
//                                  (a live file copied as it ran)
//   room_bench index N ROUNDS      a desk's first start on a clinic of N
//                                  pets of an earlier release (no pickers'
//                                  index): once the index sorts its words,
//                                  something else fills the disk to 12 MB
//                                  free (a MiB at a time, some 200 MB/s,
//                                  as it sees the disk at each step); the
//                                  least free space over the next
//                                  ten seconds, while the desk signs in and
//                                  saves an owner (answered or not)
//
// KESTROVA_BINS names the programs, separated by ":" (else
// KESTROVA_BASE_BIN, when set, and this build's); the hub is always this
// build's. Needs root or a user namespace for its tmpfs.
#include <curl/curl.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/setup.h"
#include "bench_desk.h"
#include "hub/hub_client.h"
#include "support/small_disk.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A data folder as the program makes it, in `home` (its XDG_DATA_HOME), a
// spoke's or a desk's of the hub on loopback at `port`; its administrator
// has chosen a password, so the bench signs in and acts.
fs::path prepare(const fs::path& home, const std::string& mode, uint16_t port) {
  fs::path data = prepare_hub_folder(home, port, mode);
  Db db = Db::open(data / "kestrova.db");
  db.exec("UPDATE network_config SET hub_ip = '127.0.0.1'; UPDATE users SET password_changed = 1");
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return data;
}

// The uuid clinic of `pets` pets, in one transaction.
std::string clinic_sql(long pets) { return "BEGIN; " + uuid_clinic_sql(pets) + " COMMIT;"; }

// The folder `data` put on a small disk of its own, holding what it held,
// with `free` bytes free.
struct DiskFolder {
  std::unique_ptr<SmallDisk> disk;
  DiskFolder(const fs::path& data, uint64_t free) {
    fs::path aside = data.string() + ".aside";
    fs::rename(data, aside);
    fs::create_directories(data);
    uint64_t held = 0;
    for (const auto& f : fs::directory_iterator(aside))
      if (f.is_regular_file()) held += f.file_size();
    disk = std::make_unique<SmallDisk>(data, held + free + 64 * kMiB);
    for (const auto& f : fs::directory_iterator(aside)) fs::copy(f.path(), data / f.path().filename(),
                                                                   fs::copy_options::recursive);
    fs::remove_all(aside);
    disk->leave(free);
  }
};

std::string mib(uint64_t b) { return std::to_string(b / kMiB); }

double since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

void report(const std::string& program, uint64_t asked, uint64_t before, uint64_t least, uint64_t after,
            double seconds, const std::string& outcome) {
  std::printf("%s, %s MiB free: %s / %s / %s MiB (before / least / after), %.2f s: %s\n", program.c_str(),
              mib(asked).c_str(), mib(before).c_str(), mib(least).c_str(), mib(after).c_str(), seconds,
              outcome.c_str());
  std::fflush(stdout);
}

std::string answer_text(const std::string& out) {
  nlohmann::json a = nlohmann::json::parse(out, nullptr, false);
  if (a.contains("error")) return "refused: " + a["error"].get<std::string>();
  if (a.contains("ok")) return "taken: " + a["ok"].dump();
  return out;
}

void pull(long pets, const std::vector<uint64_t>& frees) {
  TempDir hub_home;
  uint16_t port = free_port();
  fs::path hub_data = prepare(hub_home.path, "hub", port);
  Db::open(hub_data / "kestrova.db").exec(clinic_sql(pets));
  std::printf("the hub's file: %s MiB\n", mib(fs::file_size(hub_data / "kestrova.db")).c_str());
  auto env = desk_env(hub_home.path);
  Process hub({KESTROVA_BIN, "--headless", "--port", "0"}, env);
  if (hub.wait_for_line("Embedded HTTP Server listening on ", std::chrono::seconds(120)).empty()) {
    std::fprintf(stderr, "the hub did not start\n");
    return;
  }
  for (uint64_t free : frees)
    for (const auto& program : bench_programs()) {
      TempDir home;
      fs::path data = prepare(home.path, "spoke", port);
      DiskFolder folder(data, free);
      uint64_t before = free_bytes(data);
      FreeWatch watch(data);
      auto spoke_env = desk_env(home.path);
      spoke_env["TMPDIR"] = home.path.string();
      spoke_env["KESTROVA_HUB_MONITOR_MS"] = "3600000";
      Process spoke({program, "--headless", "--port", "0"}, spoke_env);
      Headless shell = wait_for_headless(spoke, "bench", std::chrono::seconds(120));
      auto began = std::chrono::steady_clock::now();
      nlohmann::json answer = shell.call("force_initial_sync", nlohmann::json::object());
      double seconds = since(began);
      std::string outcome = answer.contains("error") ? "refused: " + answer["error"].get<std::string>()
                                                     : "taken: " + answer.dump();
      uint64_t least = watch.least();
      // Its room given back: a few seconds for the log's fold.
      usleep(3000000);
      report(program, free, before, least, free_bytes(data), seconds, outcome);
      spoke.signal(SIGTERM);
      spoke.wait(std::chrono::seconds(60));
    }
}

// The clinic as a file from outside: made by this build in `dir`, its
// pickers' index left out (as an export leaves it).
fs::path clinic_file(const fs::path& dir, long pets) {
  fs::path home = dir / "maker";
  fs::path data = prepare(home, "standalone", 7890);
  Db::open(data / "kestrova.db").exec(clinic_sql(pets));
  fs::path file = dir / "clinic.db";
  Db::open(data / "kestrova.db").run("VACUUM INTO ?1", {file.string()});
  return file;
}

void import(long pets, const std::vector<uint64_t>& frees, bool with_wal) {
  TempDir dir;
  fs::path file = clinic_file(dir.path, pets);
  if (with_wal) {
    // A live file copied as its program ran: its last rows only in the -wal.
    fs::path live = dir.path / "live" / "clinic.db";
    fs::create_directories(live.parent_path());
    fs::copy_file(file, live);
    Db db = Db::open(live);
    db.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0");
    db.exec("UPDATE owners SET name = name || ' (moved)' WHERE rowid % 2 = 0");
    fs::create_directories(dir.path / "copied");
    file = dir.path / "copied" / "clinic.db";
    fs::copy_file(live, file);
    fs::copy_file(live.string() + "-wal", file.string() + "-wal");
    std::printf("the clinic's file: %s MiB, its -wal %s MiB\n", mib(fs::file_size(file)).c_str(),
                mib(fs::file_size(file.string() + "-wal")).c_str());
  } else {
    std::printf("the clinic's file: %s MiB\n", mib(fs::file_size(file)).c_str());
  }
  auto bring = [&](HeadlessDesk& desk) {
    CURL* c = curl_easy_init();
    std::string body = nlohmann::json{{"answers", {file.string()}}}.dump();
    std::string url = desk.url + "/shell/dialogs";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, desk.headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    size_t ignored = 0;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count_bytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ignored);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    std::string out;
    desk.call("import_database", nlohmann::json::object(), &out);
    desk.token.clear();
    desk.sign_in();  // a clinic brought in may end the session
    return answer_text(out);
  };
  // The clinic brought in on `data`'s disk, with df's figures and its time.
  auto bring_measured = [&](const std::string& program, uint64_t free, const fs::path& data, HeadlessDesk& desk) {
    uint64_t before = free_bytes(data);
    FreeWatch watch(data);
    auto began = std::chrono::steady_clock::now();
    std::string outcome = bring(desk);
    double seconds = since(began);
    uint64_t least = watch.least();
    report(program, free, before, least, free_bytes(data), seconds, outcome);
  };
  for (const auto& program : bench_programs()) {
    if (with_wal) {
      for (uint64_t free : frees) {
        TempDir home;
        fs::path data = prepare(home.path, "standalone", 7890);
        DiskFolder folder(data, free);
        HeadlessDesk desk(program, program, home.path);
        desk.sign_in();
        bring_measured(program, free, data, desk);
      }
      continue;
    }
    // A desk that holds the clinic, its index whole, then each free space
    // in turn.
    TempDir home;
    fs::path data = prepare(home.path, "standalone", 7890);
    DiskFolder folder(data, 4 * fs::file_size(file) + 256 * kMiB);
    HeadlessDesk desk(program, program, home.path);
    desk.sign_in();
    std::printf("%s: the first import %s\n", program.c_str(), bring(desk).c_str());
    for (int i = 0; i < 1200 && !index_whole(data / "kestrova.db"); ++i) usleep(500000);
    desk.settle();
    for (uint64_t free : frees) {
      folder.disk->leave(free);
      bring_measured(program, free, data, desk);
      for (int i = 0; i < 1200 && !index_whole(data / "kestrova.db"); ++i) usleep(500000);
      desk.settle();
    }
  }
}

// Whether the pickers' index of `file` is at its words (read beside the
// program, read-only).
bool sorting_words(const fs::path& file) {
  try {
    Db db = Db::open_read_only(file);
    return one_int(db, "SELECT count(*) FROM search_index_state WHERE stage = 'words'") > 0;
  } catch (const DbError&) {
    return false;
  }
}

// Another program filling `file`'s disk a MiB at a time at some 200 MB/s,
// until `left` bytes are free as it sees the disk at each step (the
// program under test goes on writing meanwhile).
void fill_to(const fs::path& file, uint64_t left) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return;
  std::vector<char> block(kMiB, 'x');
  for (uint64_t free; (free = free_bytes(file.parent_path())) > left;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kMiB, free - left));
    if (std::fwrite(block.data(), 1, n, out) != n || std::fflush(out) != 0) break;
    usleep(5000);
  }
  std::fclose(out);
}

void index_fills(long pets, int rounds) {
  EarlierClinic clinic(pets);
  const uint64_t file = fs::file_size(clinic.db());
  std::printf("the clinic's file: %s MiB\n", mib(file).c_str());
  for (int round = 1; round <= rounds; ++round)
    for (const auto& program : bench_programs()) {
      fs::path home = clinic.copy_for("desk");
      fs::path data = home / "org.kestrova.app";
      DiskFolder folder(data, 4 * file + 512 * kMiB);
      HeadlessDesk desk(program, program, home);
      bool sorting = false;
      for (int i = 0; i < 6000 && !(sorting = sorting_words(data / "kestrova.db")); ++i) usleep(20000);
      FreeWatch watch(data);
      fill_to(data / "filler", 12 * 1000 * 1000);
      desk.sign_in();
      std::string saved;
      desk.call("create_owner", {{"name", "Walk-in"}, {"phone", nullptr}, {"createdAt", 1}}, &saved);
      usleep(10 * 1000 * 1000);
      uint64_t least = watch.least();
      std::printf("%s, round %d%s: least %.1f MB free; signed in: %s; saved: %s\n", program.c_str(), round,
                  sorting ? "" : " (never seen sorting)", least / 1e6, desk.token.empty() ? "no" : "yes",
                  saved.find("\"ok\"") != std::string::npos ? "yes" : saved.c_str());
      std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: room_bench pull|import|walimport PETS MIB...\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  setenv("KESTROVA_ADMIN_PASSWORD", kAdminPassword, 1);
  std::string what = argv[1];
  long pets = std::atol(argv[2]);
  std::vector<uint64_t> frees;
  for (int i = 3; i < argc; ++i) frees.push_back(std::strtoull(argv[i], nullptr, 10) * kMiB);
  if (what == "pull") pull(pets, frees);
  else if (what == "import") import(pets, frees, false);
  else if (what == "walimport") import(pets, frees, true);
  else if (what == "index") index_fills(pets, std::atoi(argv[3]));
  return 0;
}
