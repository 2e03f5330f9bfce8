// The window lives in a module loaded at run time (kestrova_window.so, next
// to the executable), so a headless start never loads GTK and WebKit: they
// cost start-up time and start threads of their own in every process that
// links them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "core/events.h"
#include "shell/config.h"
#include "shell/page_bridge.h"

namespace kestrova {

struct WindowRun {
  const AppShellConfig* config = nullptr;
  std::filesystem::path data_dir;
  // Builds the back end around the window's dialogs.
  std::function<std::pair<PageBridge*, EventBus*>(Dialogs&)> wire;
  // Tears the back end down (its workers may still hold the dialogs).
  std::function<void()> unwire;
};

// The module's entry: the exit code, or -1 when no display can be opened.
extern "C" int kestrova_window_main(const WindowRun& run);

// True when DISPLAY or WAYLAND_DISPLAY names a display.
bool display_named();

// Loads the module and runs the window; none when the module cannot be
// loaded or no display can be opened (the caller then goes headless).
std::optional<int> run_window_module(const WindowRun& run);

}  // namespace kestrova
