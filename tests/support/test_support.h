// Shared test fixtures: a temp folder, and a set-up application on a real
// SQLite file with the dispatcher in front, as the shell would drive it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>
#include <string>

#include "app/setup.h"
#include "core/command.h"
#include "core/dispatcher.h"
#include "core/events.h"
#include "link/result.h"
#include "shell/dialogs_scripted.h"

namespace kestrova::test {

namespace fs = std::filesystem;

// A file's bytes ("" when it cannot be read).
std::string bytes_of(const fs::path& p);

// Every file of a folder with its bytes (a link's: its target's; a FIFO is
// only named, since reading it would wait).
std::map<std::string, std::string> folder_bytes(const fs::path& dir);

// A loopback port nothing listens on right now, outside the range the
// system hands out, for a server to take or for a peer that must find no one.
uint16_t free_port();

// Every row of `tables` as text, a line per table, rows in the order of
// their first column: equal before and after a call that wrote nothing,
// and between two databases that hold the same rows.
std::string table_rows(Db& db, const std::vector<std::string>& tables);

// The statements that fill a clinic's owners and pets as the pickers meet
// them at scale: `pets` pets and 2/3 as many owners, names of many origins
// shared by many, a few rare ones ("Ñúñez-O'Brien", "Border Collie"),
// phones "(1xx) dddd" so a phone's last digits match a few owners.
std::string many_pets_sql(long pets);

// A clinic of small rows keyed by uuids, as the program makes them: `pets`
// pets named alike, each of one of 2/3 as many owners, no transaction of
// its own. Its file is half as large again as its snapshot (each id also
// in an index filled in random order).
std::string uuid_clinic_sql(long pets);

// A file's size, 0 when there is none (a log folded in and removed).
uint64_t size_or_zero(const fs::path& file);

// A clinic file as an earlier release left it (no search index yet): the
// schema, the first administrator (kAdminPassword, already changed) and
// `rows` (SQL), all folded into the file itself, no log beside it.
void older_clinic(const fs::path& file, const std::string& rows);

// Polls `state` until it holds, up to `limit`; whether it held. For a
// state another thread or program comes to in its own time: a test waits
// for the state it means, never for a moment.
bool until(const std::function<bool()>& state, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A status as its failure's text, none on success: compared with
// EXPECT_EQ, a failure shows its text.
inline std::optional<std::string> failure(const Status& s) {
  return s ? std::nullopt : std::optional<std::string>(s.error);
}

struct TempDir {
  fs::path path;
  TempDir();
  ~TempDir();
};

// The initial administrator's password in every TestApp.
inline const char* kAdminPassword = "Initial1pass";

class TestApp {
 public:
  TestApp();
  // With its data folder `data` (an existing, empty folder: a small
  // disk's, say) in place of one of its own.
  explicit TestApp(const fs::path& data);
  ~TestApp();

  // Calls a command through the dispatcher (sync or async) and waits.
  Answer call(const std::string& name, const json& args);
  // The answer's JSON (fails the test when the call failed).
  json ok(const std::string& name, const json& args);
  // The error text (fails the test when the call succeeded).
  std::string err(const std::string& name, const json& args);

  // A session for an existing user id, made directly in the session table.
  std::string session_for(const std::string& user_id);
  // Inserts a user with a fixed (valid) bcrypt hash of kAdminPassword.
  std::string add_user(const std::string& username, const std::string& role);
  std::string admin_token() { return session_for("U-000001"); }
  void set_mode(const std::string& mode);

  SharedDb::Lock lock() { return rt.state.db->lock(); }

  TempDir dir;
  AppRuntime rt;  // rt.events carries the commands' and the hub monitor's events
  ScriptedDialogs dialogs;
  AppHandle app;
  std::unique_ptr<Dispatcher> dispatcher;

 private:
  void start(const fs::path& data);

};

// Threads that keep sending commands with some sessions, each thread a
// caller of its own (as a second front end is), through both forms of the
// permission check: a list read (get_invoices) checks on the command's own
// reader, get_clinic_name on a pooled reader or the role cache before it
// waits for the writer. Each thread sends one of them only: were each to
// take turns, the one that waits for the writer would hold every thread
// back while a long write runs.
class CommandRacers {
 public:
  CommandRacers(TestApp& app, std::vector<std::string> tokens, int threads);
  ~CommandRacers() { stop(); }

  // Waits until every thread has been answered `answers` times more.
  void wait_for_answers(int answers);
  void stop();
  // Every answer given to `token` so far, by its text ("" for a success),
  // with how many times it was given.
  std::map<std::string, int> answers_to(const std::string& token);

 private:
  void run(size_t thread);

  TestApp& app_;
  const std::vector<std::string> tokens_;
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> answered_;
  std::map<std::string, std::map<std::string, int>> answers_;
  std::vector<std::thread> threads_;
};

// After a clinic change the racers ran beside: each session of `ended` was
// answered a success or "Invalid or expired session", never another
// refusal, and is refused so now; each of `kept` was answered successes
// only, and still is.
void expect_sessions_after_change(TestApp& app, CommandRacers& racers, const std::vector<std::string>& ended,
                                  const std::vector<std::string>& kept);

// Runs a query that answers one integer (COUNT(*) and the like).
int64_t count(TestApp& app, const std::string& sql);

struct AuditRow {
  std::string user_id, action, target_id, details;
  bool operator==(const AuditRow&) const = default;
};
std::ostream& operator<<(std::ostream& os, const AuditRow& r);
// Every audit row, oldest first.
std::vector<AuditRow> audit_rows(TestApp& app);

struct QueuedChange {
  std::string endpoint, method, payload;
  bool operator==(const QueuedChange&) const = default;
};
std::ostream& operator<<(std::ostream& os, const QueuedChange& c);
// Every pending change, in queue order.
std::vector<QueuedChange> queued_changes(TestApp& app);
// Waits (up to 60 s) until the program's keeper has made the pickers'
// search index whole on `db`; false when it never did.
bool wait_for_search_index(SharedDb& db);

// The changes not yet delivered in the database of the data folder `data`
// (another process's, read beside it).
int64_t unsynced_changes(const fs::path& data);

}  // namespace kestrova::test
