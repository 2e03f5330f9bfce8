// A hostile hub against the real spoke program: an answer to the pull that
// never ends, or one that drips a byte a second, holds the spoke neither in
// memory nor past a stop signal, even with a forced sync waiting behind it.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/db.h"
#include "spoke/spoke_fixture.h"
#include "support/process.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::kSpokeToken;
using test::Process;
using test::StandInHub;
using test::TempDir;

// A data folder whose database says mode "spoke" with the stand-in as its hub.
std::filesystem::path prepare_spoke_folder(const std::filesystem::path& xdg, uint16_t hub_port) {
  auto data = xdg / "org.kestrova.app";
  std::filesystem::create_directories(data);
  setenv("KESTROVA_ADMIN_PASSWORD", test::kAdminPassword, 1);
  { setup_app(data); }
  Db db = Db::open(data / "kestrova.db");
  db.run("UPDATE network_config SET mode = 'spoke', hub_ip = '127.0.0.1', hub_port = ?1, auth_token = ?2",
         {int64_t{hub_port}, kSpokeToken});
  db.run("UPDATE settings SET machine_id = 'ABCD-0001'");
  return data;
}

TEST(HostileHub, ASpokeStopsOnItsSignalWhileAPullHangs) {
  ASSERT_TRUE(test::python_with_cryptography()) << "python3 with the cryptography package runs the stand-in hub";
  for (const char* how : {"endless", "drip"}) {
    StandInHub hub({"--token", kSpokeToken});
    ASSERT_NE(hub.port(), 0) << "stand-in hub did not start";
    hub.set_control({{"pull_hostile", how}});
    TempDir home;
    prepare_spoke_folder(home.path, hub.port());
    Process spoke({KESTROVA_BIN, "--headless", "--port", "0"},
                  {{"XDG_DATA_HOME", home.path.string()},
                   {"TMPDIR", home.path.string()},
                   {"KESTROVA_HEADLESS_KEY", "k"},
                   {"KESTROVA_HUB_MONITOR_MS", "100"}});
    const test::Headless page = test::wait_for_headless(spoke, "k");
    ASSERT_NE(page.url, "") << spoke.read_stderr();

    // The monitor's pull hangs on the hub and a sync the page forces waits
    // for it (one pass at a time); then the spoke is told to stop.
    std::thread forcing([page] { page.ipc("force_initial_sync", "{}"); });
    auto pulls = [&] {
      int n = 0;
      for (const auto& r : hub.requests()) n += r["path"] == "/sync/pull";
      return n;
    };
    for (int i = 0; i < 400 && pulls() < 1; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pulls(), 1) << how;
    std::this_thread::sleep_for(500ms);  // let the answers flow a while
    spoke.signal(SIGTERM);
    EXPECT_EQ(spoke.wait(10s), 0) << how << " " << spoke.read_stderr();
    if (spoke.wait(0s) == -1) spoke.signal(SIGKILL);
    forcing.join();
  }
}

}  // namespace
}  // namespace kestrova
