// The pet picker as the receptionist types: one find_pets call per key
// (the filter's text so far, at most 101 entries, as the page asks)
// through the headless shell, on a clinic of N pets; beside the sqlite3
// shell running the search on the same file.
//
//   picker_bench [N ...]     N pets (default 150000 1500000), 2N/3 owners
//
// KESTROVA_BIN names the program (this build's by default);
// KESTROVA_BASE_BIN, when set, a second one (the build before a change):
// both run at once on the same file and are asked in turn, key by key, so
// both see the same load. KESTROVA_BENCH_ROUNDS (default 5) sets how often
// each search is typed; KESTROVA_BENCH_SEARCHES (labels separated by ",")
// keeps only those searches. Times are wall times of a call as the client sees
// it: the median and the worst over every key of every round after the
// first. The shell's times are of the whole word (start-up included; its
// start-up alone is printed), best and median of the rounds: the query
// the program ran before the search index ("LIKE", the phone's digits by
// replace()), and the index's own query ("MATCH").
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

// A clinic's data folder, made by the program under test (its schema, with
// the search index when it has one) and then filled in one transaction:
// names of many origins, a few rare ones ("Ñúñez-O'Brien", "Border
// Collie"), phones "(1xx) dddd" so a phone's last digits match a few owners.
struct ClinicFolder {
  TempDir tmp;
  fs::path db() const { return tmp.path / "org.kestrova.app" / "kestrova.db"; }

  explicit ClinicFolder(long pets) {
    std::string sql = R"SQL(
      PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; BEGIN;
      UPDATE users SET password_changed = 1;
      CREATE TEMP TABLE first(i INTEGER PRIMARY KEY, v); CREATE TEMP TABLE last(i INTEGER PRIMARY KEY, v);
      CREATE TEMP TABLE pet_name(i INTEGER PRIMARY KEY, v); CREATE TEMP TABLE breed(i INTEGER PRIMARY KEY, v);
      INSERT INTO first(v) VALUES ('Maria'), ('John'), ('Ana'), ('Élodie'), ('Zoë'), ('Björn'), ('Li'), ('Sam'),
        ('Priya'), ('Omar'), ('Grace'), ('Kenji');
      INSERT INTO last(v) VALUES ('Lopez'), ('Smith'), ('Nguyen'), ('Müller'), ('Ångström'), ('Kowalski'),
        ('Okafor'), ('Rossi'), ('Tanaka'), ('Dubois'), ('Brown'), ('García'), ('Novak');
      INSERT INTO pet_name(v) VALUES ('Max'), ('Bella'), ('Luna'), ('Charlie'), ('Milo'), ('Coco'), ('Rocky'),
        ('Daisy'), ('Kiwi'), ('Oscar'), ('Nala'), ('Simba'), ('Pepper'), ('Ziggy');
      INSERT INTO breed(v) VALUES ('Labrador'), ('Boxer'), ('Beagle'), ('Siamese'), (NULL), ('Persian'),
        ('Poodle'), ('Dachshund'), (NULL);
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < :P * 2 / 3 - 1)
        INSERT INTO owners SELECT printf('KD-%08X', i),
          (SELECT v FROM first WHERE i = 1 + n.i % 12) || ' ' || (SELECT v FROM last WHERE i = 1 + (n.i / 12) % 13) ||
            CASE WHEN i % 25000 = 7 THEN ' Ñúñez-O''Brien' ELSE '' END,
          CASE WHEN i % 9 THEN printf('(%03d) %04d', 100 + (i / 10000) % 900, i % 10000) END, 1700000000 + i FROM n;
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < :P - 1)
        INSERT INTO pets SELECT printf('KP-%08X', i), printf('KD-%08X', (i * 7919) % (:P * 2 / 3)),
          (SELECT v FROM pet_name WHERE i = 1 + n.i % 14),
          CASE i % 4 WHEN 0 THEN 'Dog' WHEN 1 THEN 'Cat' WHEN 2 THEN 'Dog' ELSE 'Rabbit' END,
          CASE WHEN i % 30011 = 5 THEN 'Border Collie' ELSE (SELECT v FROM breed WHERE i = 1 + n.i % 9) END FROM n;
      COMMIT; PRAGMA wal_checkpoint(TRUNCATE);
    )SQL";
    sql = std::regex_replace(sql, std::regex(":P"), std::to_string(pets));
    make_and_fill(tmp.path, sql, std::chrono::seconds(120));
  }

  std::map<std::string, std::string> env() const { return desk_env(tmp.path); }
};

// A program on the clinic folder, signed in, its start-up's page check of
// a large file finished.
struct Desk {
  std::string label;
  Process proc;
  std::string url, token;
  CURL* conn = curl_easy_init();
  curl_slist* headers = nullptr;

  Desk(std::string name, const std::string& bin, const ClinicFolder& clinic)
      : label(std::move(name)), proc({bin, "--headless"}, clinic.env()) {
    std::smatch m;
    std::string line = proc.wait_for_line("Headless shell listening on ", std::chrono::seconds(600));
    if (std::regex_match(line, m, std::regex(".*(http://\\S+)"))) url = m[1];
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

// The search index's query for words of three letters or more (for a
// shorter one the shell has no such query).
std::string index_query(const std::string& text) {
  std::string match;
  for (const auto& w : words_of(text)) {
    std::string q = "\"";
    for (char c : w) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    q += "\"";
    std::string any = "{name species breed owner_name owner_phone} : " + q;
    std::string d = digits_only(w);
    if (!d.empty()) any += " OR phone_digits : \"" + d + "\"";
    match += (match.empty() ? "(" : " AND (") + any + ")";
  }
  return "SELECT p.id, p.name, p.species, p.breed, o.name, o.phone FROM pet_search s JOIN pets p ON p.rowid = "
         "s.rowid LEFT JOIN owners o ON o.id = p.owner_id WHERE s.pet_search MATCH " +
         quote_sql(match) + " ORDER BY s.rowid LIMIT 101";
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
  if (const char* base = std::getenv("KESTROVA_BASE_BIN")) desks.push_back(std::make_unique<Desk>("before", base, clinic));
  desks.push_back(std::make_unique<Desk>("this build", KESTROVA_BIN, clinic));
  for (auto& d : desks) d->settle();

  double start = 1e9;
  for (int i = 0; i < 3; ++i) start = std::min(start, shell_ms(clinic, "SELECT 1"));
  std::printf("sqlite3 shell start-up alone: %.1f ms\n", start);
  std::printf("%-20s %-16s %9s %9s %7s | %-26s %-26s\n", "search", "program", "median", "worst", "found",
              "sqlite3 LIKE best/median", "sqlite3 MATCH best/median");
  const char* only = std::getenv("KESTROVA_BENCH_SEARCHES");
  for (const auto& s : kSearches) {
    if (only && ("," + std::string(only) + ",").find("," + std::string(s.label) + ",") == std::string::npos) continue;
    std::vector<std::vector<double>> times(desks.size());
    std::vector<size_t> found(desks.size());
    std::vector<std::string> last(desks.size());
    std::vector<double> like, match;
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
      if (keys(s.text).size() >= 3) match.push_back(shell_ms(clinic, index_query(s.text)));
    }
    // The same entries in the same order, but where the letters' case now
    // matches.
    if (desks.size() == 2 && last[0] != last[1]) std::printf("(%s: the answers to the whole text differ)\n", s.label);
    for (size_t d = 0; d < desks.size(); ++d) {
      const auto& v = times[d];
      char shell[64] = "";
      char shell2[64] = "";
      if (d == 0) {
        std::snprintf(shell, sizeof shell, "%7.1f / %7.1f ms", *std::min_element(like.begin(), like.end()), median(like));
        if (!match.empty())
          std::snprintf(shell2, sizeof shell2, "%7.1f / %7.1f ms", *std::min_element(match.begin(), match.end()),
                        median(match));
      }
      std::printf("%-20s %-16s %6.1f ms %6.1f ms %7zu | %-26s %-26s\n", d == 0 ? s.label : "", desks[d]->label.c_str(),
                  median(v), v.empty() ? 0 : *std::max_element(v.begin(), v.end()), found[d], shell, shell2);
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
  std::printf("picker_bench: %s%s\n", KESTROVA_BIN,
              std::getenv("KESTROVA_BASE_BIN") ? (std::string(" against ") + std::getenv("KESTROVA_BASE_BIN")).c_str()
                                               : "");
  for (long n : sizes) run_clinic(n, rounds);
  curl_global_cleanup();
}
