/*
 * Sets up a whole application on a copied database file and drives it through its dispatcher, with
 * helpers that read back what a command wrote. The first TestApp of a process pays for the
 * template database; later ones copy it. A test then calls commands through call, ok or err, makes
 * users and sessions straight in the state, and looks at rows under the database lock.
 * CommandRacers adds threads that send commands beside a change, and the SQL builders at the end
 * make large clinics whose rows follow from a row counter.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/command_table.h"
#include "core/ids.h"
#include "core/password.h"
#include "core/schema.h"
#include "core/search_index.h"

namespace kestrova::test {

// A table t with the one row (1, NULL) comes out as "t:(1|NULL|)" and a line end. An empty table
// still gives its name, so it shows in a comparison.
std::string table_rows(Db& db, const std::vector<std::string>& tables) {
  std::string out;
  for (const auto& t : tables) {
    Stmt st(db, "SELECT * FROM " + t + " ORDER BY 1");
    out += t + ":";
    while (st.step()) {
      out += "(";
      for (int c = 0; c < st.column_count(); ++c) {
        // SQLite owns this text and may free it at the next step, so it is copied into `out` at
        // once.
        const unsigned char* v = sqlite3_column_text(st.handle(), c);
        out += v ? reinterpret_cast<const char*>(v) : "NULL";
        out += "|";
      }
      out += ")";
    }
    out += "\n";
  }
  return out;
}

uint16_t free_port() {
  // Below the kernel's ephemeral range (32768 and up), which it hands to
  // every bind to port 0 and every outgoing connection: a port found free
  // here is not given to a stand-in or a client of another test before the
  // program that was told to use it binds it. Random, so tests running at
  // once rarely try the same one; bound once, to see that it is free.
  static std::mutex m;
  // One generator serves all threads, and the lock below keeps their draws from racing.
  static std::mt19937 pick(std::random_device{}());
  std::lock_guard<std::mutex> g(m);
  for (int tries = 0; tries < 1000; ++tries) {
    uint16_t port = static_cast<uint16_t>(std::uniform_int_distribution<int>(20000, 32000)(pick));
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The port is not held past this point: the caller gets a number that was free, and should
    // bind it soon.
    close(s);
    if (free) return port;
  }
  throw std::runtime_error("no free loopback port between 20000 and 32000");
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> folder_bytes(const fs::path& dir) {
  // An ordered map, so two listings compare equal whatever order the directory gives its entries
  // in.
  std::map<std::string, std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = e.is_fifo() ? "fifo" : bytes_of(e.path());
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kestrova-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, hence the string's own writable buffer.
  char* p = mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  path = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path, ec);
}

namespace {

// bcrypt at cost 12 takes a noticeable fraction of a second, so one
// template database is set up per test process and copied for each app.
const fs::path& template_db() {
  static TempDir dir;
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("KESTROVA_ADMIN_PASSWORD", kAdminPassword, 1);
    // The runtime this answers is dropped at the end of the statement, before any test copies the
    // file.
    setup_app(dir.path / "data");
  });
  static fs::path p = dir.path / "data" / "kestrova.db";
  return p;
}

// Hashed once per process, so users made by add_user all share one hash, salt included.
const std::string& fixed_hash() {
  static std::string h = hash_password(kAdminPassword);
  return h;
}

}  // namespace

TestApp::TestApp() {
  fs::path data = dir.path / "data";
  fs::create_directories(data);
  start(data);
}

// `dir` is still made and removed as a member, but the database goes to `data`.
TestApp::TestApp(const fs::path& data) { start(data); }

// The copy comes first so that setup_app finds a database already set up. copy_file throws when
// kestrova.db is there already, which is why `data` must start empty. The context points at `rt`
// and `app` inside this object, so a TestApp has to stay where it was built.
void TestApp::start(const fs::path& data) {
  fs::copy_file(template_db(), data / "kestrova.db");
  rt = setup_app(data);
  app.data_dir = rt.data_dir;
  app.dialogs = &dialogs;
  app.events = rt.events.get();
  CommandContext ctx;
  ctx.state = &rt.state;
  ctx.devices = rt.devices.get();
  ctx.app = &app;
  dispatcher = std::make_unique<Dispatcher>(all_commands(), ctx, 2);
}

// Members go in reverse order: the dispatcher first, while the state its context points to still
// stands, and `dir` last, once the runtime has let go of the database.
TestApp::~TestApp() = default;

Answer TestApp::call(const std::string& name, const json& args) {
  std::promise<Answer> p;
  auto f = p.get_future();
  // The callback holds `p` by reference, which works because this frame waits in f.get() until the
  // answer is set. That wait has no limit.
  if (!dispatcher->dispatch_command(name, args, [&p](Answer a) { p.set_value(std::move(a)); }))
    return {false, "Command " + name + " not found"};
  return f.get();
}

json TestApp::ok(const std::string& name, const json& args) {
  Answer a = call(name, args);
  EXPECT_TRUE(a.ok) << name << " failed: " << a.body;
  // A failed call's body is error text, not JSON, so it is not parsed; the test goes on with a
  // null value.
  return a.ok ? json::parse(a.body) : json();
}

std::string TestApp::err(const std::string& name, const json& args) {
  Answer a = call(name, args);
  EXPECT_FALSE(a.ok) << name << " unexpectedly answered " << a.body;
  return a.ok ? std::string() : a.body;
}

CommandRacers::CommandRacers(TestApp& app, std::vector<std::string> tokens, int threads)
    : app_(app), tokens_(std::move(tokens)), answered_(threads, 0) {
  // `answered_` already has its full size here and is never resized, so each thread can keep to
  // its own slot; `threads_` is declared last, so all that run uses exists before the first thread
  // starts.
  for (size_t i = 0; i < answered_.size(); ++i) threads_.emplace_back([this, i] { run(i); });
}

void CommandRacers::wait_for_answers(int answers) {
  std::unique_lock<std::mutex> g(m_);
  // Counts are taken per thread, so a fast one cannot stand in for a slow one: from {5, 9} with
  // `answers` 2, the wait ends at {7, 11} or beyond. The first new answer may be to a command sent
  // before the wait began; the second is to one sent after it.
  std::vector<int> from = answered_;
  cv_.wait(g, [&] {
    for (size_t i = 0; i < from.size(); ++i)
      if (answered_[i] < from[i] + answers) return false;
    return true;
  });
}

void CommandRacers::stop() {
  // Seen only between commands, so each thread finishes the one it is in. The joinable check lets
  // the destructor call this again after a test has.
  stopping_ = true;
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

std::map<std::string, int> CommandRacers::answers_to(const std::string& token) {
  std::lock_guard<std::mutex> g(m_);
  return answers_[token];
}

void expect_sessions_after_change(TestApp& app, CommandRacers& racers, const std::vector<std::string>& ended,
                                  const std::vector<std::string>& kept) {
  // The racers may still be running, so each token's tally is a copy taken under their lock. A
  // token with no answers yet is judged by the direct call alone.
  for (const auto& token : ended) {
    for (const auto& [answer, times] : racers.answers_to(token))
      EXPECT_TRUE(answer.empty() || answer == "Invalid or expired session") << times << " times: " << answer;
    EXPECT_EQ(app.err("get_invoices", {{"sessionToken", token}}), "Invalid or expired session");
  }
  for (const auto& token : kept) {
    for (const auto& [answer, times] : racers.answers_to(token)) EXPECT_EQ(answer, "") << times << " times";
    EXPECT_TRUE(app.ok("get_invoices", {{"sessionToken", token}}).is_array());
  }
}

void CommandRacers::run(size_t thread) {
  CallOrder order;
  const char* command = thread % 2 == 0 ? "get_invoices" : "get_clinic_name";
  // Starting at the thread's own index spreads the tokens: with two of them, thread 0 sends 0, 1,
  // 0 and thread 1 sends 1, 0, 1.
  for (size_t n = thread; !stopping_; ++n) {
    const std::string& token = tokens_[n % tokens_.size()];
    Answer a;
    // `a` is read right after this call, so the loop relies on the answer being given before
    // call_command returns. The lock is taken only afterwards, so a slow command does not hold up
    // the other threads' tallies.
    app_.dispatcher->call_command(order, command, {{"sessionToken", token}}, [&a](Answer got) { a = std::move(got); });
    std::lock_guard<std::mutex> g(m_);
    ++answers_[token][a.ok ? "" : a.body];
    ++answered_[thread];
    cv_.notify_all();
  }
}

// Nothing here looks the user up, so an unknown id gets a token too.
std::string TestApp::session_for(const std::string& user_id) {
  std::string token = uuid_v4();
  rt.state.sessions->insert(token, Session{user_id, clock_now()});
  return token;
}

std::string TestApp::add_user(const std::string& username, const std::string& role) {
  std::string id = generate_id();
  auto l = lock();
  l.db().run("INSERT INTO users (id, username, hashed_pw, role, created_at, password_changed) VALUES (?1, ?2, ?3, "
             "?4, 0, 1)",
             {id, username, fixed_hash(), role});
  return id;
}

void TestApp::set_mode(const std::string& mode) {
  auto l = lock();
  l.db().run("UPDATE network_config SET mode = ?1 WHERE id = 1", {mode});
}

int64_t count(TestApp& app, const std::string& sql) {
  auto l = app.lock();
  // Declared after the lock, so the statement is finalised before the lock is released.
  Stmt st(l.db(), sql);
  EXPECT_TRUE(st.step());
  return st.int64(0);
}

std::ostream& operator<<(std::ostream& os, const AuditRow& r) {
  return os << "{" << r.user_id << ", " << r.action << ", " << r.target_id << ", " << r.details << "}";
}

std::vector<AuditRow> audit_rows(TestApp& app) {
  std::vector<AuditRow> out;
  auto l = app.lock();
  // The columns stand in the order of AuditRow's members, which the braces below fill by position.
  Stmt st(l.db(), "SELECT user_id, action, target_id, details FROM audit_logs ORDER BY id");
  while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
  return out;
}

std::ostream& operator<<(std::ostream& os, const QueuedChange& c) {
  return os << "{" << c.method << " " << c.endpoint << ", " << c.payload << "}";
}

std::vector<QueuedChange> queued_changes(TestApp& app) {
  std::vector<QueuedChange> out;
  auto l = app.lock();
  // Same rule as for AuditRow: endpoint, method, payload by position, though the printed form puts
  // the method first.
  Stmt st(l.db(), "SELECT endpoint, method, payload FROM pending_changes ORDER BY id");
  while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2)});
  return out;
}

bool wait_for_search_index(SharedDb& db) {
  for (int i = 0; i < 6000; ++i) {
    {
      // The inner block gives the reader back before the sleep, so it is not held while waiting.
      // 6000 turns of 10 ms make the 60 s.
      auto reader = db.read();
      if (search_index_current(reader.db())) return true;
    }
    usleep(10000);
  }
  return false;
}

int64_t unsynced_changes(const fs::path& data) {
  Db db = Db::open_read_only(data / "kestrova.db");
  Stmt st(db, "SELECT COUNT(*) FROM pending_changes WHERE synced = 0");
  st.first_row();
  return st.int64(0);
}

std::string uuid_clinic_sql(long pets) {
  // 4, 2, 2, 2 and 6 random bytes give the 8-4-4-4-12 hex digits of a uuid. It is spliced in as an
  // expression, so each row draws its own.
  const std::string uuid =
      "lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-' || lower(hex(randomblob(2))) || '-' || "
      "lower(hex(randomblob(2))) || '-' || lower(hex(randomblob(6)))";
  // For 3000 pets this is 2000 owners, and pet 1 goes to the owner at rowid 1 + 7919 % 2000 =
  // 1920. The lookup by rowid needs an owners table that was empty before, and `pets` of at least
  // 2 so that there is an owner to divide by.
  const std::string owners = std::to_string(pets * 2 / 3);
  return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + owners +
         " - 1) INSERT INTO owners SELECT " + uuid +
         ", 'Owner ' || i, printf('555-%04d', i % 10000), 1700000000 + i FROM n; "
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(pets) +
         " - 1) INSERT INTO pets SELECT " + uuid + ", (SELECT id FROM owners WHERE rowid = 1 + (n.i * 7919) % " +
         owners + "), 'Rex', 'Dog', NULL FROM n;";
}

std::string many_pets_sql(long pets) {
  // Each value follows from the row number, so the same `pets` gives the same rows. Owner 7 is
  // "Sam Lopez Ñúñez-O'Brien" with phone "(100) 0007"; owner 0 has no phone, as every ninth has
  // none. The lookups write n.i because a bare i there would be the temp table's own column. The
  // temp tables are dropped at the end, so a connection can run this again.
  std::string sql = R"SQL(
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
    DROP TABLE temp.first; DROP TABLE temp.last; DROP TABLE temp.pet_name; DROP TABLE temp.breed;
  )SQL";
  std::string n = std::to_string(pets);
  // Ends because the digits put in never contain ":P" themselves.
  for (size_t at; (at = sql.find(":P")) != std::string::npos;) sql.replace(at, 2, n);
  return sql;
}

bool until(const std::function<bool()>& state, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    // The state is looked at before the clock, so a limit of zero still gets one look, and a state
    // reached during the last sleep still counts.
    if (state()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

uint64_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  uint64_t bytes = fs::file_size(file, ec);
  // Any error gives 0, not only a missing file.
  return ec ? 0 : bytes;
}

void older_clinic(const fs::path& file, const std::string& rows) {
  Db db = Db::open(file);
  // Set before the transaction, since SQLite does not change the journal mode to WAL inside one.
  db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF");
  Txn txn(db);
  create_schema(db);
  seed_rows(db, 1, [] { return std::string(kAdminPassword); });
  // `rows` runs after the update, so users it adds keep the password_changed they came with. It
  // runs inside the open transaction and must not begin one of its own.
  db.exec("UPDATE users SET password_changed = 1;" + rows);
  txn.commit();
  // Only after the commit can the log be folded in whole; TRUNCATE then cuts it to zero bytes.
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace kestrova::test
