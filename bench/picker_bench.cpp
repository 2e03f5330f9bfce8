// The pet picker as the receptionist types: one find_pets call per key
// (the filter's text so far, at most 101 entries, as the page asks)
// through the headless shell, on a clinic of N pets; beside the sqlite3
// shell running the search on the same file.
//
//   picker_bench [N ...]     N pets (default 150000 1500000), 2N/3 owners
//
// KESTROVA_BINS names the programs, separated by ":" (else
// KESTROVA_BASE_BIN, when set, and KESTROVA_BIN, this build's by default):
// each starts on its own copy of a file of an earlier release (no search
// index), its start and the time until it is idle (its index built) are
// printed, and then all run at once and are asked in turn, key by key, so
// they see the same load. KESTROVA_BENCH_ROUNDS (default 5) sets how often
// each search is typed; KESTROVA_BENCH_SEARCHES (labels separated by ",")
// keeps only those searches. Times are wall times of a call as the client
// sees it: the median and the worst over every key of every round after
// the first. The shell's times are of the whole word (start-up included;
// its start-up alone is printed), best and median of the rounds, of the
// query the program ran before the search index ("LIKE", the phone's
// digits by replace()). Each line ends with the 1-minute load average.
#include <curl/curl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdlib.h>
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

// A clinic's data folder: the file of an earlier release (no search
// index), and a copy of the folder for each program under test, so each
// builds its own index (or none) on a file it alone starts on.
struct ClinicFolder {
  TempDir tmp;
  fs::path db() const { return tmp.path / "org.kestrova.app" / "kestrova.db"; }

  explicit ClinicFolder(long pets) { make_clinic_file(tmp.path, pets); }

  // A copy of the folder for the program numbered `n`.
  fs::path copy_for(size_t n) const {
    fs::path home = tmp.path / ("desk" + std::to_string(n));
    fs::create_directories(home / "org.kestrova.app");
    fs::copy_file(db(), home / "org.kestrova.app" / "kestrova.db");
    return home;
  }
};

// A program on the clinic folder, signed in, its start-up's page check of
// a large file finished.
struct Desk {
  std::string label;
  Process proc;
  std::string url, token;
  CURL* conn = curl_easy_init();
  curl_slist* headers = nullptr;

  Desk(std::string name, const std::string& bin, const fs::path& home)
      : label(std::move(name)), proc({bin, "--headless"}, desk_env(home)) {
    url = wait_for_headless(proc, "bench", std::chrono::seconds(600)).url;
    headers = curl_slist_append(nullptr, "Authorization: Bearer bench");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    for (int i = 0; i < 3000 && token.empty(); ++i) {
      std::string out;
      call("login_user", {{"username", "admin"}, {"password", kAdminPassword}}, &out);
      njson a = njson::parse(out, nullptr, false);
      if (a.contains("ok")) token = a["ok"]["session_token"];
      else usleep(200000);
    }
  }
  ~Desk() {
    curl_easy_cleanup(conn);
    curl_slist_free_all(headers);
    proc.signal(SIGTERM);
    proc.wait(std::chrono::seconds(60));
  }

  size_t call(const std::string& command, njson args, std::string* out = nullptr) {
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

  // Start-up checks a large file's pages after its ready line: waits until
  // the program is idle, so the check's work is not counted.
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

struct Search {
  const char* label;
  const char* text;  // typed a key at a time
};

const Search kSearches[] = {
    {"rare word", "o'brien"},
    {"no match", "zzzz"},
    {"rare breed", "border collie"},
    {"common word", "dog"},
    {"phone digits", "0199"},
    {"name, name, digits", "max lopez 0199"},
    {"accented", "ÉLODIE ÅNGSTRÖM"},
    {"two letters, rare", "qz"},
    {"two letters, common", "ma"},
};

// The keys of `text` as the filter reads after each: "o", "o'", ...
std::vector<std::string> keys(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 1; i <= text.size(); ++i)
    if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(text.substr(0, i));
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string quote_sql(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string digits_only(const std::string& w) {
  std::string d;
  for (char c : w) {
    if (c >= '0' && c <= '9') d += c;
    else if (std::string("-.+/").find(c) == std::string::npos) return "";
  }
  return d;
}

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The query the program ran before the search index, for the shell.
std::string old_query(const std::string& text) {
  std::string sql = "SELECT p.id, p.name, p.species, p.breed, o.name, o.phone FROM pets p LEFT JOIN owners o ON "
                    "o.id = p.owner_id";
  const char* cols[] = {"p.name", "p.species", "p.breed", "o.name", "o.phone"};
  bool first = true;
  for (const auto& w : words_of(text)) {
    std::string pattern = "%";
    for (char c : w) pattern += (c == '%' || c == '_' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    pattern += "%";
    std::string any;
    for (auto c : cols) any += (any.empty() ? "" : " OR ") + std::string(c) + " LIKE " + quote_sql(pattern) + " ESCAPE '\\'";
    std::string d = digits_only(w);
    if (!d.empty()) {
      std::string phone = "o.phone";
      for (const char* m : {" ", "-", "(", ")", ".", "+", "/"}) phone = "replace(" + phone + ", '" + m + "', '')";
      any += " OR " + phone + " LIKE " + quote_sql("%" + d + "%");
    }
    sql += (first ? " WHERE (" : " AND (") + any + ")";
    first = false;
  }
  return sql + " LIMIT 101";
}

double shell_ms(const ClinicFolder& clinic, const std::string& sql) {
  std::string file = (clinic.tmp.path / "query.sql").string();
  std::ofstream(file) << sql << ";\n";
  std::string cmd = "sqlite3 -readonly '" + clinic.db().string() + "' < '" + file + "' > /dev/null 2>&1";
  auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sqlite3 failed\n");
  return ms_since(t);
}

void run_clinic(long pets, int rounds) {
  auto t = Clock::now();
  ClinicFolder clinic(pets);
  std::error_code ec;
  std::printf("\n== %ld pets, %ld owners (made in %.0f s; file %.0f MB)\n", pets, pets * 2 / 3, ms_since(t) / 1000,
              static_cast<double>(fs::file_size(clinic.db(), ec)) / 1e6);
  std::vector<std::unique_ptr<Desk>> desks;
  for (const auto& bin : bench_programs()) {
    auto t0 = Clock::now();
    desks.push_back(std::make_unique<Desk>(bin, bin, clinic.copy_for(desks.size())));
    double ready = ms_since(t0);
    desks.back()->settle();
    std::printf("%s: ready %.0f ms, idle %.0f ms after its start\n", bin.c_str(), ready, ms_since(t0));
  }

  double start = 1e9;
  for (int i = 0; i < 3; ++i) start = std::min(start, shell_ms(clinic, "SELECT 1"));
  std::printf("sqlite3 shell start-up alone: %.1f ms\n", start);
  std::printf("%-20s %-36s %9s %9s %7s | %-26s %s\n", "search", "program", "median", "worst", "found",
              "sqlite3 LIKE best/median", "load");
  const char* only = std::getenv("KESTROVA_BENCH_SEARCHES");
  for (const auto& s : kSearches) {
    if (only && ("," + std::string(only) + ",").find("," + std::string(s.label) + ",") == std::string::npos) continue;
    std::vector<std::vector<double>> times(desks.size());
    std::vector<size_t> found(desks.size());
    std::vector<std::string> last(desks.size());
    std::vector<double> like;
    for (int r = 0; r < rounds; ++r) {
      for (const auto& key : keys(s.text)) {
        for (size_t d = 0; d < desks.size(); ++d) {
          std::string out;
          auto t0 = Clock::now();
          desks[d]->call("find_pets", {{"search", key}, {"limit", 101}}, &out);
          double ms = ms_since(t0);
          if (r > 0) times[d].push_back(ms);
          if (key == s.text) {
            njson a = njson::parse(out, nullptr, false);
            found[d] = a.contains("ok") ? a["ok"].size() : 0;
            last[d] = out;
          }
        }
      }
      like.push_back(shell_ms(clinic, old_query(s.text)));
    }
    for (size_t d = 1; d < desks.size(); ++d)
      if (last[d] != last[0]) std::printf("(%s: the answers to the whole text differ)\n", s.label);
    for (size_t d = 0; d < desks.size(); ++d) {
      const auto& v = times[d];
      char shell[64] = "";
      if (d == 0)
        std::snprintf(shell, sizeof shell, "%7.1f / %7.1f ms", *std::min_element(like.begin(), like.end()), median(like));
      std::printf("%-20s %-36s %6.1f ms %6.1f ms %7zu | %-26s %4.1f\n", d == 0 ? s.label : "",
                  desks[d]->label.c_str(), median(v), v.empty() ? 0 : *std::max_element(v.begin(), v.end()), found[d],
                  shell, load_average());
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int rounds = 5;
  if (const char* r = std::getenv("KESTROVA_BENCH_ROUNDS")) rounds = std::max(2, std::atoi(r));
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {150000, 1500000};
  std::printf("picker_bench: load %.1f\n", load_average());
  for (long n : sizes) run_clinic(n, rounds);
  curl_global_cleanup();
}
