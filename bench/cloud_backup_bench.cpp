// The encrypted backup file: sealing and opening a 200 MB snapshot (compare
// with `openssl speed -evp aes-256-gcm` on the same machine), and a whole
// manual cloud backup of a 200 MB database by a headless kestrova against
// the stand-in service, with that process's peak resident size (VmHWM)
// above its resident size at rest reported as a counter (the peak is reset
// once start-up is over, so it is the backup's); beside them a
// plain copy of the same file and the cipher alone from memory.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "backup/backup_file.h"
#include "core/db.h"
#include "support/process.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;
namespace fs = std::filesystem;

namespace {

constexpr size_t kSize = 200u * 1000 * 1000;

void write_random(const fs::path& p, size_t size) {
  std::ofstream out(p, std::ios::binary);
  std::vector<unsigned char> buf(1 << 20);
  for (size_t left = size; left > 0;) {
    size_t n = std::min(left, buf.size());
    RAND_bytes(buf.data(), static_cast<int>(n));
    out.write(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

struct Files {
  TempDir dir;
  BackupKey key;
  Files() {
    RAND_bytes(key.bytes.data(), 32);
    write_random(dir.path / "snap", kSize);
    seal_backup_file(dir.path / "snap", dir.path / "snap.enc", key);
  }
};

Files& files() {
  static Files f;
  return f;
}

void BM_Seal200MB(benchmark::State& state) {
  auto& f = files();
  for (auto _ : state)
    if (!seal_backup_file(f.dir.path / "snap", f.dir.path / "out.enc", f.key)) state.SkipWithError("seal failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Seal200MB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Open200MB(benchmark::State& state) {
  auto& f = files();
  for (auto _ : state)
    if (!open_backup_file(f.dir.path / "snap.enc", f.dir.path / "out.db", f.key)) state.SkipWithError("open failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Open200MB)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor under both: the same file read and written in the same 1 MiB
// steps, nothing sealed (what the page cache and the disk allow).
void BM_PlainCopy200MB(benchmark::State& state) {
  auto& f = files();
  std::vector<char> buf(kBackupPiece);
  for (auto _ : state) {
    std::ifstream in(f.dir.path / "snap", std::ios::binary);
    std::ofstream out(f.dir.path / "copy", std::ios::binary | std::ios::trunc);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      out.write(buf.data(), in.gcount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_PlainCopy200MB)->Unit(benchmark::kMillisecond)->Iterations(5);

// The cipher alone: 200 MB of chunks sealed from memory.
void BM_SealChunksInMemory200MB(benchmark::State& state) {
  BackupKey key;
  RAND_bytes(key.bytes.data(), 32);
  BackupStream stream(key, {});
  std::vector<uint8_t> piece(kBackupPiece, 7);
  for (auto _ : state)
    for (uint32_t i = 0; i < kSize / kBackupPiece; ++i) benchmark::DoNotOptimize(encrypt_backup_chunk(stream, i, false, piece));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kSize / kBackupPiece) * kBackupPiece));
}
BENCHMARK(BM_SealChunksInMemory200MB)->Unit(benchmark::kMillisecond)->Iterations(5);

std::string ipc(const std::string& base, const std::string& command, const nlohmann::json& args) {
  auto r = http_request("POST", base + "/ipc/" + command, args.dump(), {"Authorization: Bearer bench"});
  return r.body;
}

void BM_CloudBackupRun200MB(benchmark::State& state) {
  TempDir tmp;
  fs::create_directories(tmp.path / "store");
  Process cloud({"python3", std::string(KESTROVA_SOURCE_DIR) + "/tests/backup/stand_in_cloud.py", "--secret", "s",
                 "--store", (tmp.path / "store").string(), "--log", (tmp.path / "log").string()},
                {});
  std::string port = cloud.wait_for_line("port ").substr(5);
  std::map<std::string, std::string> env = {{"XDG_DATA_HOME", tmp.path.string()},
                                            {"XDG_CONFIG_HOME", tmp.path.string()},
                                            {"KESTROVA_HEADLESS_KEY", "bench"},
                                            {"KESTROVA_ADMIN_PASSWORD", kAdminPassword},
                                            {"PORTAL_URL", "http://127.0.0.1:" + port},
                                            {"BACKUP_API_SECRET", "s"},
                                            {"SECRET_BACKEND", "file"},
                                            {"SECRET_FILE_TEST_PATH", (tmp.path / "keyring").string()},
                                            {"SECRET_FILE_TEST_PASSWORD", "bench"}};
  {
    Process first({KESTROVA_BIN, "--headless"}, env);  // creates the data folder and database
    first.wait_for_line("Headless shell listening on ");
    first.signal(SIGTERM);
    first.wait();
  }
  {
    // 200 MB of clinic data: one table of incompressible blobs beside the schema.
    Db db = Db::open(tmp.path / "org.kestrova.app" / "kestrova.db");
    db.exec("CREATE TABLE bench_blobs (b BLOB); BEGIN");
    std::vector<unsigned char> blob(100000);
    for (size_t i = 0; i < kSize / blob.size(); ++i) {
      RAND_bytes(blob.data(), static_cast<int>(blob.size()));
      Stmt st(db, "INSERT INTO bench_blobs VALUES (?1)");
      st.bind(1, std::string(reinterpret_cast<char*>(blob.data()), blob.size()));
      st.run();
    }
    db.exec("COMMIT");
  }
  Process app({KESTROVA_BIN, "--headless"}, env);
  std::string base = wait_for_headless(app, "bench").url;
  if (base.empty()) {
    state.SkipWithError("no ready line");
    return;
  }
  // A file this large is checked for damage after the ready line, with
  // writes (a sign-in's too) held until the check ends.
  std::string token;
  for (int i = 0; i < 600 && token.empty(); ++i) {
    auto login = nlohmann::json::parse(ipc(base, "login_user", {{"username", "admin"}, {"password", kAdminPassword}}));
    if (login.contains("ok")) {
      token = login["ok"]["session_token"];
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (token.empty()) {
    state.SkipWithError("cannot sign in");
    return;
  }
  // The initial password's session may only change it first.
  ipc(base, "change_password", {{"oldPassword", kAdminPassword}, {"newPassword", "Bench1pass"}, {"sessionToken", token}});
  // Measured from the resident size at rest, so that whatever start-up
  // needed on its own peak does not hide the run's: the damage check maps
  // the whole file, which would otherwise stand as the peak. Writing 5 to
  // clear_refs sets the peak back to the resident size now (the check has
  // ended: the sign-in above waited for it).
  {
    std::ofstream reset("/proc/" + std::to_string(app.pid()) + "/clear_refs");
    reset << "5" << std::flush;
    if (!reset) {
      state.SkipWithError("cannot reset the peak resident size through /proc/<pid>/clear_refs");
      return;
    }
  }
  long idle = app.memory_kib("VmRSS");
  for (auto _ : state) {
    auto answer = ipc(base, "trigger_manual_backup", {{"sessionToken", token}});
    if (answer != R"({"ok":true})") state.SkipWithError(answer.c_str());
  }
  long peak = app.memory_kib("VmHWM");
  state.counters["idle_MiB"] = static_cast<double>(idle) / 1024;
  state.counters["run_peak_above_idle_MiB"] = static_cast<double>(peak - idle) / 1024;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  app.signal(SIGTERM);
  app.wait();
}
BENCHMARK(BM_CloudBackupRun200MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
