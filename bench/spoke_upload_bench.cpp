// Large attachments queued on a spoke while its hub is away, then replayed
// to it: a real hub and a real spoke process on loopback. The spoke signs a
// vet in while the hub runs, the hub stops, four attachments are chosen on
// the spoke (each queued whole), the hub starts again and the spoke's
// monitor replays the queue. Prints the spoke's peak resident size while
// queueing and, separately (the peak is reset first), while replaying, and
// the time from the hub's restart to an empty queue; nothing is asserted.
// With "restart" the spoke is restarted between the two (and its start-up
// check has ended), so the replay's peak is measured apart from what
// queueing left resident.
//   spoke_upload_bench [files] [MiB per file] [restart]
// $KESTROVA_BIN picks the binary (both processes), e.g. another build's.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "hub/hub_client.h"

using namespace kestrova;
using namespace kestrova::test;
using Clock = std::chrono::steady_clock;
using njson = nlohmann::json;

namespace {

const char* kKey = "upload-bench-key";

// The rows an attachment needs on both sides, and a vet who may attach
// (an administrator may not sign in on a spoke).
const char* kRows = R"SQL(
INSERT INTO users (id, username, hashed_pw, role, created_at, password_changed)
  SELECT 'U-VET', 'vet', hashed_pw, 'vet', 5, 1 FROM users WHERE id = 'U-000001';
INSERT INTO owners VALUES ('O1', 'Ann Lee', NULL, 100);
INSERT INTO pets VALUES ('P1', 'O1', 'Rex', 'dog', NULL);
INSERT INTO medical_records VALUES ('M1', 'P1', NULL, 600, '[]');
)SQL";

// A data folder in the given mode that names the hub at 127.0.0.1:`hub_port`.
fs::path prepare(const fs::path& xdg, const std::string& mode, uint16_t hub_port, const std::string& machine_id) {
  fs::path data = prepare_hub_folder(xdg, hub_port, mode);
  Db db = Db::open(data / "kestrova.db");
  db.run("UPDATE network_config SET hub_ip = '127.0.0.1'");
  db.run("UPDATE settings SET machine_id = ?1", {machine_id});
  db.exec(kRows);
  return data;
}

struct App {
  Process proc;
  std::string url;
  App(const fs::path& xdg, const std::string& ready)
      : proc({KESTROVA_BIN, "--headless", "--port", "0"}, {{"XDG_DATA_HOME", xdg.string()},
                                                           {"TMPDIR", xdg.string()},
                                                           {"KESTROVA_HEADLESS_KEY", kKey},
                                                           {"KESTROVA_ADMIN_PASSWORD", kAdminPassword},
                                                           {"KESTROVA_HUB_MONITOR_MS", "200"}}) {
    if (proc.wait_for_line(ready, std::chrono::seconds(60)).empty()) {
      std::fprintf(stderr, "no \"%s\" line: %s\n", ready.c_str(), proc.read_stderr().c_str());
      std::exit(1);
    }
    url = wait_for_headless(proc, kKey).url;
  }
  ~App() {
    proc.signal(SIGTERM);
    proc.wait(std::chrono::seconds(30));
  }
  njson post(const std::string& path, const njson& body) {
    auto r = http_request("POST", url + path, body.dump(),
                          {"Authorization: Bearer " + std::string(kKey), "Content-Type: application/json"});
    return njson::parse(r.body, nullptr, false);
  }
  njson command(const std::string& name, const njson& args) { return post("/ipc/" + name, args); }

  // A memory line of its /proc status ("VmHWM", "VmRSS") in MiB.
  double memory_mib(const std::string& key) const { return static_cast<double>(proc.memory_kib(key)) / 1024; }
};

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 4;
  size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20;
  bool restart = argc > 3 && std::string(argv[3]) == "restart";
  TempDir hub_home, spoke_home, scans;
  uint16_t port = free_port();
  fs::path hub_data = prepare(hub_home.path, "hub", port, "AAAA-0001");
  fs::path spoke_data = prepare(spoke_home.path, "spoke", port, "BBBB-0002");
  {
    // The same account on both sides, or the spoke's first pull would end
    // the session as one whose password changed on the hub.
    Db hub_db = Db::open(hub_data / "kestrova.db"), spoke_db = Db::open(spoke_data / "kestrova.db");
    Stmt st(hub_db, "SELECT hashed_pw FROM users WHERE id = 'U-VET'");
    st.step();
    spoke_db.run("UPDATE users SET hashed_pw = ?1 WHERE id = 'U-VET'", {st.text(0)});
  }

  // Scans of random bytes (Base64 cannot shrink them).
  std::mt19937_64 rng(42);
  std::vector<fs::path> paths;
  for (int i = 0; i < files; ++i) {
    std::string bytes(mib << 20, '\0');
    for (size_t k = 0; k + 8 <= bytes.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(bytes.data() + k, &v, 8);
    }
    paths.push_back(scans.path / ("scan" + std::to_string(i) + ".pdf"));
    std::ofstream(paths.back(), std::ios::binary) << bytes;
  }

  auto hub = std::make_unique<App>(hub_home.path, "Embedded HTTP Server listening on ");
  auto spoke_app = std::make_unique<App>(spoke_home.path, "Headless shell listening on ");
  App& spoke = *spoke_app;
  double start_rss = spoke.memory_mib("VmRSS"), start_peak = spoke.memory_mib("VmHWM");
  njson login = spoke.command("login_user", {{"username", "vet"}, {"password", kAdminPassword}});
  if (!login.contains("ok")) {
    std::fprintf(stderr, "sign-in on the spoke failed: %s\n", login.dump().c_str());
    return 1;
  }
  std::string session = login["ok"]["session_token"];
  hub.reset();  // the hub goes away; the spoke queues

  spoke.proc.reset_peak_memory();
  auto t0 = Clock::now();
  for (const auto& p : paths) {
    spoke.post("/shell/dialogs", {{"answers", {p.string()}}});
    njson a = spoke.command("select_and_copy_attachment", {{"recordId", "M1"}, {"sessionToken", session}});
    if (!a.contains("ok")) {
      std::fprintf(stderr, "attaching %s failed: %s\n", p.c_str(), a.dump().c_str());
      return 1;
    }
  }
  double queue_s = std::chrono::duration<double>(Clock::now() - t0).count();
  double queue_peak = spoke.memory_mib("VmHWM"), queued_rss = spoke.memory_mib("VmRSS");
  int64_t queued = unsynced_changes(spoke_data);

  if (restart) {
    spoke_app.reset();
    spoke_app = std::make_unique<App>(spoke_home.path, "Headless shell listening on ");
    // The start-up check of a large file runs after the ready line and
    // holds writes meanwhile; a sign-in attempt is refused with its text.
    for (;;) {
      njson a = spoke_app->command("login_user", {{"username", "nobody"}, {"password", "x"}});
      if (a.value("error", "").find("being checked") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  spoke_app->proc.reset_peak_memory();
  double replay_base = spoke_app->memory_mib("VmHWM");
  hub = std::make_unique<App>(hub_home.path, "Embedded HTTP Server listening on ");
  t0 = Clock::now();
  while (unsynced_changes(spoke_data) > 0) {
    if (Clock::now() - t0 > std::chrono::minutes(10)) {
      std::fprintf(stderr, "the queue did not empty within 10 minutes\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double replay_s = std::chrono::duration<double>(Clock::now() - t0).count();
  double replay_peak = spoke_app->memory_mib("VmHWM");

  std::string listed;
  {
    Db db = Db::open_read_only(hub_data / "kestrova.db");
    Stmt st(db, "SELECT attachments FROM medical_records WHERE id = 'M1'");
    st.step();
    listed = st.text(0);
  }
  std::printf("spoke after start: %.1f MiB resident (peak %.1f MiB)\n", start_rss, start_peak);
  std::printf("queueing %d x %zu MiB: %.2f s, spoke peak %.1f MiB (%.1f MB), %.1f MiB resident after, %lld rows queued\n",
              files, mib, queue_s, queue_peak, queue_peak * 1.048576, queued_rss, static_cast<long long>(queued));
  std::printf("replay%s: %.2f s from the hub's restart to an empty queue, spoke peak %.1f MiB (%.1f MB; %.1f MiB "
              "at its start)\n",
              restart ? " (spoke restarted)" : "", replay_s, replay_peak, replay_peak * 1.048576, replay_base);
  std::printf("the hub lists on M1: %s\n", listed.c_str());
  return 0;
}
