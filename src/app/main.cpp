// Kestrova: the front desk and records of a small veterinary clinic.
//   kestrova                         the window (when a display exists)
//   kestrova --headless [--port N]   the same page and commands over HTTP on 127.0.0.1
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/command_table.h"
#include "app/setup.h"
#include "core/dispatcher.h"
#include "core/errors.h"
#include "core/events.h"
#include "core/http_client.h"
#include "core/ids.h"
#include "spoke/probe.h"
#include "shell/config.h"
#include "shell/dialogs_scripted.h"
#include "shell/headless.h"
#include "shell/opener.h"
#include "shell/page_bridge.h"
#include "shell/paths.h"
#include "shell/window_module.h"

using namespace kestrova;

namespace {

constexpr int kExitFailure = 101;

pthread_t main_thread;

// JavaScriptCore (linked for the window) starts a thread before main runs,
// with every signal unblocked; a stop signal delivered there is passed on
// to the main thread, which has it blocked and waits for it.
void pass_to_main_thread(int sig) { pthread_kill(main_thread, sig); }

// The page asks for a restart after an update was installed. The program
// stops as on a stop signal and then starts again from the path it was
// started from: the update switched the install folder under that path, so
// the new release runs (the old inode's path has moved with the old files).
std::atomic<bool> restart_wanted{false};
std::filesystem::path started_from;

void ask_restart() {
  restart_wanted = true;
  kill(getpid(), SIGTERM);
}

// Only after every thread, file and socket of the old run has been let go:
// a listening socket left open would keep the new run off its port.
void relaunch(char** argv) {
  close_range(3, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  execv(started_from.c_str(), argv);
  std::fprintf(stderr, "Failed to restart %s: %s\n", started_from.c_str(), std::strerror(errno));
}

struct Options {
  bool headless = false;
  uint16_t port = 0;
};

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--headless") {
      o.headless = true;
    } else if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return std::nullopt;
      o.port = static_cast<uint16_t>(p);
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// The configuration is built on a thread with an 8 MiB stack, as the shell
// expects; main waits for it.
struct BuildJob {
  std::optional<AppShellConfig> config;
  std::string error;
};

void* build_config_thread(void* arg) {
  auto* job = static_cast<BuildJob*>(arg);
  try {
    job->config = build_app_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

std::optional<AppShellConfig> build_config() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  BuildJob job;
  pthread_t t;
  if (pthread_create(&t, &attr, build_config_thread, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(kExitFailure);
  }
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
  if (!job.config) {
    std::fprintf(stderr, "error while creating the application configuration: %s\n", job.error.c_str());
    return std::nullopt;
  }
  return job.config;
}

// The key the caller chose, or a random one, printed. `printed` says which:
// only a printed key may be printed again in the line a person opens.
std::string headless_key(bool& printed) {
  printed = false;
  if (const char* k = std::getenv("KESTROVA_HEADLESS_KEY"); k && *k) return k;
  printed = true;
  std::string key;
  for (char c : uuid_v4() + uuid_v4())
    if (c != '-') key += c;
  std::printf("Headless key: %s\n", key.c_str());
  return key;
}

// What both front ends hand the commands: the application handle, the
// command context, the dispatcher and the page bridge in front of it. The
// front end brings its own dialogs.
struct Backend {
  std::shared_ptr<EventBus> events;  // the runtime's: the hub monitor emits there too
  AppHandle app;
  SpawnOpener opener;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<PageBridge> bridge;
  std::unique_ptr<Updater> updater;
};

void wire_backend(Backend& b, AppRuntime& rt, const AppShellConfig& config, Dialogs& dialogs) {
  b.app.data_dir = rt.data_dir;
  b.app.dialogs = &dialogs;
  b.events = rt.events;
  b.app.events = b.events.get();
  b.app.opener = &b.opener;
  // At once, from whichever worker asks: running static destructors under
  // the server's live threads could crash on the way out.
  b.app.exit = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  };
  CommandContext ctx;
  ctx.state = &rt.state;
  ctx.devices = rt.devices.get();
  ctx.app = &b.app;
  ctx.probe_hub = make_hub_prober(rt.state.db);
  b.dispatcher = std::make_unique<Dispatcher>(all_commands(), ctx);
  b.bridge = std::make_unique<PageBridge>(*b.dispatcher, b.app);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  b.updater = std::make_unique<Updater>(config.updater.endpoints.empty() ? "" : config.updater.endpoints[0],
                                        config.updater.pubkey, ec ? std::filesystem::path(".") : exe.parent_path());
  b.bridge->updater = b.updater.get();
}

int run_headless(AppRuntime& rt, const AppShellConfig& config, uint16_t port, const sigset_t& stop_signals) {
  ScriptedDialogs dialogs;
  Backend b;
  wire_backend(b, rt, config, dialogs);
  bool key_printed = false;
  std::string key = headless_key(key_printed);
  HeadlessShell shell(*b.bridge, *b.events, dialogs, key, config.csp);
  uint16_t bound = 0;
  try {
    bound = shell.start(port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kExitFailure;
  }
  std::printf("Headless shell listening on http://127.0.0.1:%u\n", bound);
  // The page takes its key from the address's fragment: one line to open
  // rather than two to put together.
  if (key_printed) std::printf("Open http://127.0.0.1:%u/#key=%s\n", bound, key.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  // A pull or download in flight would hold the stop up for minutes.
  stop_all_http_transfers();
  shell.stop();
  return 0;
}

// Answers none when the window cannot be shown (the caller goes headless).
std::optional<int> run_window(AppRuntime& rt, const AppShellConfig& config) {
  auto b = std::make_unique<Backend>();
  WindowRun run;
  run.config = &config;
  run.data_dir = rt.data_dir;
  run.wire = [&](Dialogs& dialogs) {
    wire_backend(*b, rt, config, dialogs);
    if (!started_from.empty()) b->bridge->restart = ask_restart;
    return std::make_pair(b->bridge.get(), b->events.get());
  };
  run.unwire = [&] {
    stop_all_http_transfers();  // the program ends: no pull or download holds it up
    b.reset();
  };
  return run_window_module(run);
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = parse_args(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "usage: kestrova [--headless [--port N]]\n");
    return 2;
  }
  // SIGTERM and SIGINT are taken by sigwait in the main thread (headless)
  // or by the GTK loop (window); every thread started from here on inherits
  // the block.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  main_thread = pthread_self();
  struct sigaction pass {};
  pass.sa_handler = pass_to_main_thread;
  sigemptyset(&pass.sa_mask);
  sigaction(SIGTERM, &pass, nullptr);
  sigaction(SIGINT, &pass, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto config = build_config();
  if (!config) return kExitFailure;

  std::error_code ec;
  started_from = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) started_from.clear();

  int code = 0;
  {
    AppRuntime rt;
    try {
      rt = setup_app(app_data_dir(config->identifier));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return kExitFailure;
    }
    std::optional<int> window_code;
    if (!opts->headless && display_named()) window_code = run_window(rt, *config);
    code = window_code ? *window_code : run_headless(rt, *config, opts->port, stop_signals);
  }  // the background work stops and the database closes here
  if (restart_wanted) relaunch(argv);
  return code;
}
