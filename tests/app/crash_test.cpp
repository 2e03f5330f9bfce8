// The real headless process killed (SIGKILL) in the middle of a burst of
// writes: every acknowledged write is on disk, and no committed row is
// without its audit row. What killed work leaves goes at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <iterator>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/setup.h"
#include "core/db.h"
#include "core/fd_io.h"
#include "core/leftovers.h"
#include "core/new_file.h"
#include "support/no_unnamed_files.h"
#include "support/process.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

TEST(Crash, KilledDuringAWriteBurstLosesNoAcknowledgedWriteAndNoAuditRow) {
  TempDir tmp;
  Process proc({KESTROVA_BIN, "--headless"}, {{"XDG_DATA_HOME", tmp.path.string()},
                                              {"TMPDIR", tmp.path.string()},
                                              {"KESTROVA_HEADLESS_KEY", "k"},
                                              {"KESTROVA_ADMIN_PASSWORD", kAdminPassword}});
  const Headless shell = wait_for_headless(proc, "k");
  ASSERT_NE(shell.url, "") << proc.read_stderr();
  auto login = shell.call("login_user", {{"username", "admin"}, {"password", kAdminPassword}});
  std::string token = login["ok"]["session_token"];
  // The initial password's session may only change it first.
  shell.call("change_password", {{"oldPassword", kAdminPassword}, {"newPassword", "Burst1pass"}, {"sessionToken", token}});

  // Four writers; the process is killed once some writes are acknowledged,
  // while others are in flight.
  std::mutex mu;
  std::set<std::string> acknowledged;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        auto body = nlohmann::json{{"name", "Burst " + std::to_string(w) + "-" + std::to_string(i)},
                                   {"phone", nullptr},
                                   {"createdAt", 1},
                                   {"sessionToken", token}};
        auto r = shell.ipc("create_owner", body.dump());
        if (r.status != 200) return;  // the process is gone
        auto answer = nlohmann::json::parse(r.body, nullptr, false);
        if (answer.is_discarded() || !answer.contains("ok")) return;
        std::lock_guard<std::mutex> g(mu);
        acknowledged.insert(answer["ok"].get<std::string>());
      }
    });
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> g(mu);
    if (acknowledged.size() >= 40) break;
  }
  proc.signal(SIGKILL);
  proc.wait();
  stop = true;
  for (auto& t : writers) t.join();

  Db db = Db::open(tmp.path / "org.kestrova.app" / "kestrova.db");
  std::set<std::string> stored;
  for (Stmt st(db, "SELECT id FROM owners"); st.step();) stored.insert(st.text(0));
  for (const auto& id : acknowledged) EXPECT_TRUE(stored.count(id)) << "acknowledged but lost: " << id;
  Stmt orphans(db,
               "SELECT COUNT(*) FROM owners o WHERE NOT EXISTS (SELECT 1 FROM audit_logs a WHERE a.target_id = o.id "
               "AND a.action = 'create_owner')");
  orphans.first_row();
  EXPECT_EQ(orphans.int64(0), 0);
  EXPECT_GE(stored.size(), acknowledged.size());
}

// Starts `program` (the real one) on `home`, with `temp` as its temp
// folder, and stops it once it is ready.
void start_and_stop(const fs::path& home, const fs::path& temp, const std::string& program = KESTROVA_BIN) {
  Process proc({program, "--headless"}, {{"XDG_DATA_HOME", home.string()},
                                         {"TMPDIR", temp.string()},
                                         {"KESTROVA_HEADLESS_KEY", "k"},
                                         {"KESTROVA_ADMIN_PASSWORD", kAdminPassword}});
  ASSERT_NE(proc.wait_for_line("Headless shell listening on "), "") << proc.read_stderr();
  proc.signal(SIGTERM);
  EXPECT_EQ(proc.wait(), 0);
}

// What work cut off by a kill leaves under a name (in the data folder, in
// a folder the user chose and noted there, in the temp folder and beside
// the program) is gone once the program has started again; the work of a
// process still running, and everything else, stays.
TEST(Crash, WhatCutOffWorkLeftIsGoneAfterTheNextStart) {
  TempDir tmp;
  fs::path data = tmp.path / "org.kestrova.app", temp = tmp.path / "tmp", stick = tmp.path / "stick",
           install = tmp.path / "app";
  for (const auto& d : {data / "backups", temp, stick, install}) fs::create_directories(d);
  // The program in a folder of its own, where an update unpacks beside it
  // (a copy where the temp folder is on another file system).
  std::error_code linked;
  fs::create_hard_link(KESTROVA_BIN, install / "kestrova", linked);
  if (linked) fs::copy_file(KESTROVA_BIN, install / "kestrova");
  auto seed = [](const fs::path& p, const std::string& bytes = "left") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << bytes;
  };
  const std::vector<fs::path> left = {
      data / ".candidate-AbC123" / "candidate.db",  // an import's private copy of a candidate with a -wal
      data / ".import-XyZ789",                      // an earlier release's clean copy
      data / ".import-XyZ789-journal",
      data / "downloaded.enc",                      // an earlier release's restore
      data / "temp_restore.sqlite",
      data / "backups" / ".kestrova-1a2b3c",        // a local copy in the making
      stick / ".kestrova-0f0f0f0f",                 // an export to a stick without unnamed files
      data / ".work-q1w2e3",                        // ... and its note
      temp / "kestrova-release-Qw3rty" / "kestrova-9.0.0-linux-x86_64.tar.gz",  // an update's download
      tmp.path / ".app-update-Zx9c8v" / "kestrova",                             // and its unpacked package
      temp / "kestrova-update-Jk7Lm9" / "kestrova-setup.exe",                   // a spoke's installer download
  };
  for (const auto& p : left) seed(p);
  seed(data / ".work-q1w2e3", (stick / ".kestrova-0f0f0f0f").string());
  const std::vector<fs::path> kept = {data / ".candidate-Held01" / "candidate.db", data / "backups" / "kestrova_backup_1.db",
                                      stick / "clinic.db", stick / ".kestrova-notes", temp / "kestrova-release-Held02" / "x",
                                      temp / "kestrova-update-Held03" / "kestrova-setup.exe",
                                      // names like the program's, but not of its forms
                                      temp / "kestrova-update-notes" / "x", data / ".import-settings"};
  for (const auto& p : kept) seed(p);
  // Another process's import, update and installer download, still at work.
  int held_import = hold_folder_for_work(data / ".candidate-Held01");
  int held_update = hold_folder_for_work(temp / "kestrova-release-Held02");
  int held_installer = hold_folder_for_work(temp / "kestrova-update-Held03");
  ASSERT_GE(held_import, 0);
  ASSERT_GE(held_update, 0);
  ASSERT_GE(held_installer, 0);

  start_and_stop(tmp.path, temp, (install / "kestrova").string());
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& folder : {data / ".candidate-AbC123", temp / "kestrova-release-Qw3rty", tmp.path / ".app-update-Zx9c8v",
                             temp / "kestrova-update-Jk7Lm9"})
    EXPECT_FALSE(fs::exists(folder)) << folder;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  ::close(held_import);
  ::close(held_update);
  ::close(held_installer);
}

std::vector<std::string> owner_names(const fs::path& file) {
  Db db = Db::open_read_only(file);
  std::vector<std::string> names;
  for (Stmt st(db, "SELECT name FROM owners ORDER BY name"); st.step();) names.push_back(st.text(0));
  return names;
}

std::vector<std::string> notes_in(const fs::path& data) {
  std::vector<std::string> notes;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().rfind(".work-", 0) == 0) notes.push_back(e.path().filename().string());
  return notes;
}

// A note in the data folder names what a cut-off work left; a start
// follows it only to a stand-in of ours (a regular file of this user's
// under a stand-in's name, named by a plain absolute path). Whatever else
// a note names stays, the clinic's own database first of all.
TEST(Crash, ANoteOfCutOffWorkRemovesOnlyAStandIn) {
  TempDir tmp;
  fs::path data = tmp.path / "org.kestrova.app", stick = tmp.path / "stick", elsewhere = tmp.path / "elsewhere";
  for (const auto& d : {data, stick, elsewhere}) fs::create_directories(d);
  {
    setenv("KESTROVA_ADMIN_PASSWORD", kAdminPassword, 1);
    AppRuntime rt = setup_app(data);
    auto l = rt.state.db->lock();
    l.db().exec("INSERT INTO owners (id, name, phone, created_at) VALUES ('O-1', 'Ann', NULL, 1)");
  }
  std::ofstream(elsewhere / "clinic.db") << "a user's file";
  std::ofstream(elsewhere / ".kestrova-9abcdef0") << "a stand-in's name, elsewhere";
  std::ofstream(stick / ".kestrova-0a0b0c0d") << "the stand-in of a cut-off export";
  fs::create_directories(stick / ".kestrova-1234abcd" / "inside");
  fs::create_symlink(elsewhere / "clinic.db", stick / ".kestrova-5678abcd");
  const std::vector<fs::path> named = {
      data / "kestrova.db",                                        // the live database
      elsewhere / "clinic.db",                                     // a file elsewhere
      stick / ".." / "elsewhere" / ".kestrova-9abcdef0",           // a path with ".."
      stick / ".kestrova-1234abcd",                                // a folder under a stand-in's name
      stick / ".kestrova-5678abcd",                                // a link under a stand-in's name
      stick / ".kestrova-0a0b0c0d",                                // a stand-in: the only one to go
  };
  for (size_t i = 0; i < named.size(); ++i) std::ofstream(data / (".work-Note0" + std::to_string(i))) << named[i].string();

  start_and_stop(tmp.path, tmp.path);
  EXPECT_EQ(owner_names(data / "kestrova.db"), std::vector<std::string>{"Ann"});
  EXPECT_EQ(bytes_of(elsewhere / "clinic.db"), "a user's file");
  EXPECT_EQ(bytes_of(elsewhere / ".kestrova-9abcdef0"), "a stand-in's name, elsewhere");
  EXPECT_TRUE(fs::exists(stick / ".kestrova-1234abcd" / "inside"));
  EXPECT_TRUE(fs::is_symlink(stick / ".kestrova-5678abcd"));
  EXPECT_FALSE(fs::exists(stick / ".kestrova-0a0b0c0d"));
  EXPECT_EQ(notes_in(data), std::vector<std::string>{});
}

// An export killed after it moved an older database's -wal and -shm aside
// (noted in the data folder, core/new_file's CompanionsAside): the next
// start decides by what holds the database's name now. The older database
// still: they go back under their names. The export's copy: they go, as
// the export would have removed them. Another file since: they stay where
// they are, and nothing is put beside a file they never belonged to.
TEST(Crash, AnExportCutOffAfterMovingCompanionsAsideIsSettledByWhatHoldsTheName) {
  struct Case {
    const char* what;
    bool copy_named;      // the export got as far as naming its copy
    bool replaced_since;  // another file was put under the name afterwards
    const char* database;
    bool companions_back, left_aside;
  } cases[] = {
      {"cut before the copy had the name", false, false, "older database", true, false},
      {"cut once the copy had the name", true, false, "the export", false, false},
      {"cut before, and the name given to another file since", false, true, "another file", false, true},
  };
  TempDir tmp;
  fs::path data = tmp.path / "org.kestrova.app";
  fs::create_directories(data);
  auto stick = [&](size_t i) { return tmp.path / ("stick" + std::to_string(i)); };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    fs::path dest = stick(i) / "kestrova.db";
    fs::create_directories(stick(i));
    std::ofstream(dest) << "older database";
    std::ofstream(dest.string() + "-wal") << "older wal";
    std::ofstream(dest.string() + "-shm") << "older shm";
    pid_t child = fork_child();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        NewFile copy = NewFile::for_name(stick(i), data);
        write_all(copy.fd(), "the export", 10);
        CompanionsAside aside(dest, copy, data);
        if (c.copy_named) copy.put_over(dest);
        ::kill(::getpid(), SIGKILL);  // the export is cut off here
      } catch (...) {
      }
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.what;
    if (c.replaced_since) {
      std::ofstream(stick(i) / "other.db") << "another file";
      fs::rename(stick(i) / "other.db", dest);
    }
  }

  start_and_stop(tmp.path, tmp.path);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    fs::path dest = stick(i) / "kestrova.db";
    EXPECT_EQ(bytes_of(dest), c.database);
    EXPECT_EQ(fs::exists(dest.string() + "-wal"), c.companions_back);
    EXPECT_EQ(fs::exists(dest.string() + "-shm"), c.companions_back);
    if (c.companions_back) {
      EXPECT_EQ(bytes_of(dest.string() + "-wal"), "older wal");
      EXPECT_EQ(bytes_of(dest.string() + "-shm"), "older shm");
    }
    std::multiset<std::string> aside;
    for (const auto& e : fs::directory_iterator(stick(i)))
      if (e.path().filename().string().rfind(".kestrova-", 0) == 0) aside.insert(bytes_of(e.path()));
    const std::multiset<std::string> none, both = {"older wal", "older shm"};
    EXPECT_EQ(aside, c.left_aside ? both : none);
  }
  EXPECT_EQ(notes_in(data), std::vector<std::string>{});
}

// The names under ".kestrova-" in `dir`.
std::set<std::string> stand_ins(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".kestrova-", 0) == 0) names.insert(e.path().filename().string());
  return names;
}

// A line from the other end of `fd` ("" once it is closed).
std::string line_from(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  return line;
}

void say_to(int fd, const std::string& line) { ::send(fd, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL); }

// Another desk on the same data folder, whose file system has no unnamed
// files, in a process of its own, at work as write_snapshot does it: its
// copy under a stand-in, an older database's -wal and -shm moved aside.
// There it says "ready" and waits to put the copy in place, or is killed.
pid_t desk_at_work(const fs::path& dest, const fs::path& data, bool killed, int talk) {
  pid_t child = fork_child();
  if (child != 0) return child;
  std::string said = "done";
  try {
    if (!refuse_unnamed_files()) throw std::system_error(errno, std::generic_category(), "no seccomp filter");
    NewFile copy = NewFile::for_name(dest.parent_path(), data);
    write_all(copy.fd(), "the copy", 8);
    CompanionsAside aside(dest, copy, data);
    if (killed) ::kill(::getpid(), SIGKILL);
    say_to(talk, "ready");
    line_from(talk);
    copy.put_over(dest);
    aside.remove();
  } catch (const std::exception& e) {
    said = e.what();
  }
  say_to(talk, said);
  ::_exit(0);
}

// A second desk started while a first one makes a copy under a stand-in:
// its start leaves every stand-in in use (and what the copy moved aside),
// in the data folder's `backups`, which it sweeps, and in a folder the
// user chose, reached by its note; the copy is then put in place. What a
// killed desk left goes, its companions back under their names.
TEST(Crash, ASecondStartDuringAStandInCopyLeavesItAndTheCopyCompletes) {
  struct Case {
    const char* what;
    const char* folder;  // below the test's folder
    const char* name;
    bool older;   // an older database with a -wal and a -shm has the name
    bool killed;  // the desk is killed at work
  } cases[] = {
      {"a local copy", "org.kestrova.app/backups", "kestrova_backup_1.db", false, false},
      {"a local copy, killed", "org.kestrova.app/backups", "kestrova_backup_2.db", false, true},
      {"an export over an older database in backups", "org.kestrova.app/backups", "export-3.db", true, false},
      {"the same, killed", "org.kestrova.app/backups", "export-4.db", true, true},
      {"an export over an older database on a stick", "stick", "export-5.db", true, false},
      {"the same, killed", "stick", "export-6.db", true, true},
  };
  TempDir tmp;
  fs::path data = tmp.path / "org.kestrova.app";
  fs::create_directories(data / "backups");
  fs::create_directories(tmp.path / "stick");
  // A desk the test ends before it is done (a failed assertion) is killed.
  struct Desk {
    pid_t pid = -1;
    int talk = -1;
    std::set<std::string> stand_ins;
    ~Desk() {
      if (talk >= 0) ::close(talk);
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  };
  std::vector<Desk> desks(std::size(cases));
  // One desk at a time, so the stand-ins each one made are told apart.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    fs::path dest = tmp.path / c.folder / c.name;
    if (c.older) {
      std::ofstream(dest) << "older database";
      std::ofstream(dest.string() + "-wal") << "older wal";
      std::ofstream(dest.string() + "-shm") << "older shm";
    }
    std::set<std::string> before = stand_ins(dest.parent_path());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    desks[i].pid = desk_at_work(dest, data, c.killed, pair[1]);
    ASSERT_GT(desks[i].pid, 0);
    ::close(pair[1]);
    desks[i].talk = pair[0];
    if (c.killed) {
      int status = 0;
      ASSERT_EQ(::waitpid(desks[i].pid, &status, 0), desks[i].pid);
      desks[i].pid = -1;
      ASSERT_TRUE(WIFSIGNALED(status));
    } else {
      ASSERT_EQ(line_from(desks[i].talk), "ready");
    }
    for (const auto& name : stand_ins(dest.parent_path()))
      if (!before.count(name)) desks[i].stand_ins.insert(name);
    // The copy's stand-in, and each companion moved aside.
    ASSERT_EQ(desks[i].stand_ins.size(), c.older ? 3u : 1u);
  }

  start_and_stop(tmp.path, tmp.path);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    fs::path dest = tmp.path / c.folder / c.name;
    for (const auto& name : desks[i].stand_ins) EXPECT_EQ(fs::exists(dest.parent_path() / name), !c.killed) << name;
    if (!c.killed) {
      say_to(desks[i].talk, "go");
      EXPECT_EQ(line_from(desks[i].talk), "done");
      EXPECT_EQ(::waitpid(desks[i].pid, nullptr, 0), desks[i].pid);
      desks[i].pid = -1;
    }
    EXPECT_EQ(bytes_of(dest), c.killed ? (c.older ? "older database" : "") : "the copy");
    bool companions_back = c.older && c.killed;
    EXPECT_EQ(bytes_of(dest.string() + "-wal"), companions_back ? "older wal" : "");
    EXPECT_EQ(bytes_of(dest.string() + "-shm"), companions_back ? "older shm" : "");
  }
  EXPECT_EQ(stand_ins(data / "backups"), std::set<std::string>{});
  EXPECT_EQ(stand_ins(tmp.path / "stick"), std::set<std::string>{});
  EXPECT_EQ(notes_in(data), std::vector<std::string>{});
}

}  // namespace

namespace {

// The pages the file's header counts (what its last fold left), and its size.
uint64_t header_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char h[32] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  uint64_t page = (uint64_t{h[16]} << 8 | h[17]) == 1 ? 65536 : (uint64_t{h[16]} << 8 | h[17]);
  uint64_t pages = uint64_t{h[28]} << 24 | uint64_t{h[29]} << 16 | uint64_t{h[30]} << 8 | h[31];
  return page * pages;
}

int64_t count_rows(const fs::path& file, const std::string& table) {
  Db db = Db::open(file);
  Stmt st(db, "SELECT COUNT(*) FROM " + table);
  st.first_row();
  return st.int64(0);
}

}  // namespace

// An import killed once it has set its room aside (the live file allocated
// to the clinic's size, the copy going into the log) gives that room back
// at the next start: the file is cut back to its pages and the log emptied.
TEST(Crash, AnImportKilledWithItsRoomSetAsideGivesItBackAtTheNextStart) {
  TempDir tmp;
  fs::path clinic = tmp.path / "clinic.db";
  older_clinic(clinic, many_pets_sql(4000) +
                           "; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59999) "
                           "INSERT INTO medical_records SELECT printf('KM-%08X', i), printf('KP-%08X', i % 4000), "
                           "printf('%.400c', 'a' + i % 26), 1700000000 + i, '[]' FROM n");
  const std::map<std::string, std::string> env{{"XDG_DATA_HOME", tmp.path.string()},
                                               {"TMPDIR", tmp.path.string()},
                                               {"KESTROVA_HEADLESS_KEY", "k"},
                                               {"KESTROVA_ADMIN_PASSWORD", kAdminPassword}};
  const fs::path live = tmp.path / "org.kestrova.app" / "kestrova.db", log = live.string() + "-wal";
  std::string password = kAdminPassword;
  bool caught = false;  // killed between setting the room aside and the commit
  for (int tries = 0; tries < 20 && !caught; ++tries) {
    Process proc({KESTROVA_BIN, "--headless"}, env);
    const Headless shell = wait_for_headless(proc, "k");
    ASSERT_NE(shell.url, "") << proc.read_stderr();
    auto login = shell.call("login_user", {{"username", "admin"}, {"password", password}});
    std::string token = login["ok"]["session_token"];
    if (password == kAdminPassword) {
      shell.call("change_password", {{"oldPassword", password}, {"newPassword", "Import1pass"}, {"sessionToken", token}});
      password = "Import1pass";
    }
    const uint64_t desk = fs::file_size(live);
    http_request("POST", shell.url + "/shell/dialogs", nlohmann::json{{"answers", {clinic.string()}}}.dump(),
                 {"Authorization: Bearer k"});
    std::thread import([&] { shell.call("import_database", {{"sessionToken", token}}); });
    // Once the file has grown past what the desk held, its room is set
    // aside; a kill then comes before the commit or just after it.
    until([&] { return size_or_zero(live) > desk + (uint64_t{1} << 20); }, std::chrono::seconds(60));
    proc.signal(SIGKILL);
    proc.wait();
    import.join();
    // Whether the clinic came in before the kill, read off a copy of the
    // files, which the live ones must not be opened to learn.
    fs::path look = tmp.path / ("look" + std::to_string(tries));
    fs::create_directories(look);
    fs::copy_file(live, look / "kestrova.db");
    if (fs::exists(log)) fs::copy_file(log, look / "kestrova.db-wal");
    bool came_in = count_rows(look / "kestrova.db", "pets") > 0;
    caught = !came_in && fs::file_size(live) > header_bytes(live);
  }
  ASSERT_TRUE(caught) << "no kill came between the room set aside and the commit";

  const uint64_t allocated = fs::file_size(live);
  Process again({KESTROVA_BIN, "--headless"}, env);
  ASSERT_NE(wait_for_headless(again, "k").url, "") << again.read_stderr();
  EXPECT_TRUE(until([&] { return fs::file_size(live) == header_bytes(live); }))
      << fs::file_size(live) << " bytes for " << header_bytes(live) << " of pages, " << allocated << " allocated";
  EXPECT_LT(fs::file_size(live), allocated);
  EXPECT_LE(size_or_zero(log), uint64_t{4} << 20);
}
