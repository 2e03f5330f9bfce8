// The real window under Xvfb: it opens, draws the page, carries the page's
// command calls, events and dialogs, keeps the page's storage in the data
// folder, and ends on SIGTERM or when it is closed. The screenshot is left at
// <build>/window-smoke/screenshot.png for a person to look at.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/test_support.h"

using namespace kestrova::test;

namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs inside xvfb-run: starts the window, relays its output and, when the
// self-test line arrives and a screenshot path is given, photographs the
// screen and sends SIGTERM. Without a path the window closes itself.
const char* kDriver = R"SH(
bin=$1 shot=$2
fifo=$(mktemp -u) && mkfifo "$fifo" || exit 90
"$bin" >"$fifo" &
app=$!
echo "Window pid: $app"
while IFS= read -r line; do
  printf '%s\n' "$line"
  case $line in
    "Window self-test: "*)
      if [ -n "$shot" ]; then
        xwininfo -name Kestrova | sed -n 's/^ *\(Width\|Height\): */Window \1: /p'
        xprop -name Kestrova WM_NORMAL_HINTS _NET_WM_ICON | sed -n -e 's/^.*\(program specified minimum size: .*\)$/Window hint: \1/p' \
          -e 's/^.*\(Icon ([0-9]* x [0-9]*):\).*$/Window hint: \1/p'
        # On a busy machine the page's pixels can reach the X server a
        # while after the self-test's line (WebKit paints in its own
        # process), so a screen still blank is taken again, a second apart.
        taken= tries=0
        while [ $tries -lt 60 ] && import -window root "$shot"; do
          taken=1 tries=$((tries + 1))
          [ "$(identify -format %k "$shot")" -gt 16 ] && break
          sleep 1
        done
        [ -n "$taken" ] && echo "Screenshot taken"
        kill -TERM "$app"
      fi ;;
  esac
done <"$fifo"
wait "$app"
echo "Window exit: $?"
rm -f "$fifo"
)SH";

struct WindowRun {
  nlohmann::json report;  // the self-test line's JSON
  std::vector<std::string> lines;
  std::string exit_line, screenshot_line, err;
};

WindowRun run_window(const fs::path& data, const std::string& mode, const std::string& shot) {
  Process p({"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "sh", "-c", kDriver, "window-smoke", KESTROVA_BIN, shot},
            {{"XDG_DATA_HOME", data.string()},
             {"XDG_CACHE_HOME", (data / "cache").string()},
             {"XDG_CONFIG_HOME", (data / "config").string()},
             {"TMPDIR", data.string()},
             {"KESTROVA_ADMIN_PASSWORD", kAdminPassword},
             {"KESTROVA_WINDOW_SELFTEST", mode},
             {"GDK_BACKEND", "x11"},
             {"GSETTINGS_BACKEND", "memory"},
             {"NO_AT_BRIDGE", "1"}});
  WindowRun r;
  // Generous limits: they only stop a hung run, they measure nothing.
  std::string pid_line = p.wait_for_line("Window pid: ", std::chrono::seconds(60));
  pid_t app = pid_line.empty() ? -1 : std::atoi(pid_line.c_str() + 12);
  std::string line = p.wait_for_line("Window self-test: ", std::chrono::seconds(120));
  if (!line.empty()) {
    r.report = nlohmann::json::parse(line.substr(18), nullptr, false);
    if (!shot.empty()) r.screenshot_line = p.wait_for_line("Screenshot taken", std::chrono::seconds(120));
    r.exit_line = p.wait_for_line("Window exit: ", std::chrono::seconds(60));
  }
  if (r.exit_line.empty() && app > 0) {
    ::kill(app, SIGKILL);  // hung: end it so that xvfb-run takes its server down too
    p.wait_for_line("Window exit: ", std::chrono::seconds(30));
  }
  p.wait(std::chrono::seconds(30));
  r.lines = p.lines();
  r.err = p.read_stderr();
  return r;
}

// Distinct colours in an image: a blank window has one or two.
int colours(const fs::path& png) {
  Process p({"identify", "-format", "%k\n", png.string()}, {});
  std::string line = p.wait_for_line("", std::chrono::seconds(30));
  return line.empty() ? 0 : std::atoi(line.c_str());
}

TEST(WindowSmoke, OpensDrawsThePageCarriesCallsAndKeepsItsStorage) {
  // scripts/install-deps.sh installs these; a missing one is a broken set-up, not a reason to pass.
  if (!on_path("xvfb-run")) GTEST_FAIL() << "xvfb-run is not installed (scripts/install-deps.sh installs xvfb)";
  for (const char* tool : {"import", "identify", "xprop", "xwininfo"})
    if (!on_path(tool)) GTEST_FAIL() << tool << " is not installed (scripts/install-deps.sh installs it)";

  TempDir tmp;
  fs::path shot = fs::path(KESTROVA_BIN).parent_path() / "window-smoke" / "screenshot.png";
  fs::create_directories(shot.parent_path());
  fs::remove(shot);

  WindowRun first = run_window(tmp.path, "1", shot.string());
  ASSERT_TRUE(first.report.is_object()) << "no self-test line; stderr:\n" << first.err;
  const auto& page = first.report["page"];
  using J = nlohmann::json;
  // Commands through the page's own fetch road, ACL refusal included.
  EXPECT_EQ(page["devices"], J::parse(R"({"status":200,"body":{"ok":{"total_count":0,"device_codes":[]}}})"));
  EXPECT_EQ(page["refused"], J::parse(R"({"status":200,"body":{"error":"Command drop_tables not allowed by ACL"}})"));
  // A file dialog shown for the page, one asked for by a worker thread and
  // the save dialog of a file the page made, all cancelled: the page gets
  // null, the worker is not left waiting, the download stops.
  EXPECT_EQ(page["dialog"], J::parse(R"({"status":200,"body":{"ok":null}})"));
  EXPECT_EQ(first.report["workerDialog"], "cancelled");
  EXPECT_EQ(first.report["download"], "cancelled");
  EXPECT_EQ(first.report["dialogsClosed"], 3);
  // The event payload arrives as the same value, markup and quotes intact.
  EXPECT_EQ(page["event"], J::parse(R"({"text":"<b>x</b>\"'\\`${1}</script>\n"})"));
  // The policy header reached the page; a link elsewhere did not navigate.
  EXPECT_EQ(page["evalBlocked"], true);
  EXPECT_EQ(page["url"], "kestrova://app/index.html");
  EXPECT_NE(first.err.find("Blocked navigation to https://example.invalid/"), std::string::npos) << first.err;
  EXPECT_TRUE(page["stored"].is_null());

  // The window as the X server sees it: size, minimum size, a 32 x 32 icon.
  auto has = [&](const std::string& line) {
    return std::find(first.lines.begin(), first.lines.end(), line) != first.lines.end();
  };
  EXPECT_TRUE(has("Window Width: 1000")) << "window size";
  EXPECT_TRUE(has("Window Height: 700")) << "window size";
  EXPECT_TRUE(has("Window hint: program specified minimum size: 800 by 600")) << "minimum size";
  EXPECT_TRUE(has("Window hint: Icon (32 x 32):")) << "icon";

  EXPECT_EQ(first.screenshot_line, "Screenshot taken");
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(colours(shot), 16) << "the screen looks blank: " << shot;
  EXPECT_EQ(first.exit_line, "Window exit: 0") << first.err;  // SIGTERM ends it cleanly
  EXPECT_TRUE(fs::is_directory(tmp.path / "org.kestrova.app" / "webview"));

  // Second start on the same data folder: the page's storage is still
  // there, and closing the window ends the program.
  WindowRun second = run_window(tmp.path, "close", "");
  ASSERT_TRUE(second.report.is_object()) << "no self-test line; stderr:\n" << second.err;
  EXPECT_EQ(second.report["page"]["stored"], "kept");
  EXPECT_EQ(second.exit_line, "Window exit: 0") << second.err;
}

TEST(WindowSmoke, WithoutAUsableDisplayItRunsHeadless) {
  struct Case {
    const char* display;
  } cases[] = {{""}, {":987"}};  // none named; named but no server there
  for (const auto& c : cases) {
    TempDir tmp;
    Process p({KESTROVA_BIN}, {{"XDG_DATA_HOME", tmp.path.string()},
                               {"TMPDIR", tmp.path.string()},
                               {"KESTROVA_ADMIN_PASSWORD", kAdminPassword},
                               {"DISPLAY", c.display},
                               {"WAYLAND_DISPLAY", ""}});
    EXPECT_NE(p.wait_for_line("Headless shell listening on http://127.0.0.1:"), "") << "DISPLAY=" << c.display;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << "DISPLAY=" << c.display;
  }
}

}  // namespace
