// Export and import of a large clinic database, side by side with the
// sqlite3 shell's .backup and .restore on the same file, and the longest
// wait a create_owner sees while an export runs.
//
//   backup_bench            (KESTROVA_BENCH_MB, default 200: the file's size)
//
// The live file is put in WAL mode first, as the application runs it.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.h"
#include "backup/live_copy.h"
#include "core/db_check.h"
#include "core/fd_vfs.h"
#include "core/new_file.h"
#include "core/schema.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double run_shell(const std::string& cmd) {
  auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return seconds_since(t);
}

void fill(TestApp& app, int megabytes) {
  auto l = app.lock();
  Db& db = l.db();
  db.exec("PRAGMA journal_mode = WAL");
  Txn txn(db);
  Stmt st(db, "INSERT INTO audit_logs (user_id, action, target_id, details, timestamp) VALUES ('U-000001', "
              "'create_owner', ?1, ?2, ?3)");
  std::string details(900, 'd');
  int rows = megabytes * 1024;
  for (int i = 0; i < rows; ++i) {
    details[i % 900] = static_cast<char>('a' + i % 26);
    st.bind_all({"KD-" + std::to_string(i), details, int64_t{1700000000} + i});
    st.run();
    sqlite3_reset(st.handle());
  }
  txn.commit();
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Calls create_owner in a loop as another caller would (a second front
// end or the hub's handlers: sync commands of one caller run one at a
// time), and keeps the longest call.
struct Writer {
  std::atomic<bool> stop{false};
  double longest = 0;
  int calls = 0;
  std::vector<double> all;
  double p99() {
    std::sort(all.begin(), all.end());
    return all.empty() ? 0 : all[all.size() * 99 / 100];
  }
  Dispatcher other;
  std::thread t;
  Writer(TestApp& app, const std::string& token) : other(all_commands(), app.dispatcher->context(), 1) {
    t = std::thread([token, this] {
      while (!stop) {
        auto s = Clock::now();
        other.dispatch_command(
            "create_owner",
            {{"name", "Pause probe"}, {"phone", nullptr}, {"createdAt", 1700000000}, {"sessionToken", token}},
            [](Answer a) {
              if (!a.ok) std::fprintf(stderr, "create_owner failed: %s\n", a.body.c_str());
            });
        double d = seconds_since(s);
        longest = std::max(longest, d);
        all.push_back(d);
        ++calls;
      }
    });
  }
  ~Writer() {
    stop = true;
    t.join();
  }
};

}  // namespace

int main() {
  int mb = std::getenv("KESTROVA_BENCH_MB") ? std::atoi(std::getenv("KESTROVA_BENCH_MB")) : 200;
  TestApp app;
  std::string token = app.admin_token();
  fill(app, mb);
  fs::path live = app.rt.db_path;
  std::printf("live file: %.1f MB\n", fs::file_size(live) / 1e6);
  fs::path out = app.dir.path / "out";
  fs::create_directories(out);

  // Each figure is taken twice, alternating, so the page cache favours
  // neither side.
  for (int round = 0; round < 2; ++round) {
    double shell_backup = run_shell("sqlite3 '" + live.string() + "' \".backup '" + (out / "shell.db").string() + "'\"");
    app.dialogs.push_answers({(out / "export.db").string()});
    auto t = Clock::now();
    Answer a = app.call("export_database", {{"sessionToken", token}});
    double exported = seconds_since(t);
    if (!a.ok) std::fprintf(stderr, "export failed: %s\n", a.body.c_str());
    std::printf("round %d: sqlite3 .backup %.2f s, export_database %.2f s (%.2fx)\n", round, shell_backup, exported,
                exported / shell_backup);
  }

  fs::path scratch = out / "scratch.db";
  for (int round = 0; round < 2; ++round) {
    fs::copy_file(live, scratch, fs::copy_options::overwrite_existing);
    double shell_restore =
        run_shell("sqlite3 '" + scratch.string() + "' \".restore '" + (out / "export.db").string() + "'\"");
    app.dialogs.push_answers({(out / "export.db").string()});
    auto t = Clock::now();
    Answer a = app.call("import_database", {{"sessionToken", token}});
    double imported = seconds_since(t);
    if (!a.ok) std::fprintf(stderr, "import failed: %s\n", a.body.c_str());
    // Where the import's time goes: the candidate's check (its pages, then
    // its rows and accounts, beside the clean copy), the clean copy built
    // from our schema, and the copy into the live file without pauses
    // between its steps.
    CandidateFile candidate(out / "export.db", out);
    t = Clock::now();
    bool sound = !verify_backup_tables(candidate.db()) && !find_shape_fault(candidate.db(), required_columns()) &&
                 !find_page_fault(candidate.db());
    double checked = seconds_since(t);
    t = Clock::now();
    sound = sound && !find_row_fault(candidate.db(), column_rules()) && !find_account_fault(candidate.db());
    double rows_checked = seconds_since(t);
    if (!sound) std::fprintf(stderr, "the candidate did not pass its check\n");
    NewFile clean = NewFile::scratch(out);
    t = Clock::now();
    build_clean_copy(candidate.uri(), clean.fd(), 4096);
    double built = seconds_since(t);
    Db source = Db::open(fd_database_uri(clean.fd(), "mode=ro"));
    CopyPacing no_pause;
    no_pause.pause = std::chrono::milliseconds(0);
    t = Clock::now();
    {
      auto l = app.lock();
      copy_into_live_database(source, l.db(), no_pause);
    }
    double unpaused = seconds_since(t);
    std::printf("round %d: sqlite3 .restore %.2f s, import_database %.2f s (%.2fx); check of pages %.2f s and of rows "
                "%.2f s (beside the clean copy), clean copy %.2f s, copy into the live file without pauses %.2f s\n",
                round, shell_restore, imported, imported / shell_restore, checked, rows_checked, built, unpaused);
  }

  {
    Writer idle(app, token);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    idle.stop = true;
    idle.t.join();
    idle.stop = true;
    std::printf("create_owner alone: longest %.1f ms, 99th percentile %.1f ms over %d calls\n", idle.longest * 1000,
                idle.p99() * 1000, idle.calls);
    idle.t = std::thread([] {});
  }
  {
    Writer during(app, token);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    app.dialogs.push_answers({(out / "export2.db").string()});
    auto t = Clock::now();
    Answer a = app.call("export_database", {{"sessionToken", token}});
    double exported = seconds_since(t);
    during.stop = true;
    during.t.join();
    during.t = std::thread([] {});
    if (!a.ok) std::fprintf(stderr, "export failed: %s\n", a.body.c_str());
    std::printf("create_owner during a %.2f s export: longest %.1f ms, 99th percentile %.1f ms over %d calls\n",
                exported, during.longest * 1000, during.p99() * 1000, during.calls);
  }
  return 0;
}
