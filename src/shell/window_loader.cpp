/*
 * Looks for the window module beside the running executable, calls its entry and turns each way of
 * not getting a window into an empty result.
 */
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "shell/window_module.h"

namespace kestrova {

bool display_named() {
  // A variable set to an empty string counts as unset.
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wl && *wl);
}

std::optional<int> run_window_module(const WindowRun& run) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto module = exe.parent_path() / "kestrova_window.so";
  // RTLD_NOW resolves the module's functions here, so a missing one fails the load, not a later
  // call.
  void* h = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::fprintf(stderr, "The window is not available (%s); running headless.\n", dlerror());
    return std::nullopt;
  }
  auto entry = reinterpret_cast<int (*)(const WindowRun&)>(dlsym(h, "kestrova_window_main"));
  if (!entry) {
    std::fprintf(stderr, "The window module has no entry; running headless.\n");
    return std::nullopt;
  }
  int code = entry(run);
  // The module stays loaded: GTK and WebKit do not support unloading.
  if (code < 0) return std::nullopt;
  return code;
}

}  // namespace kestrova
