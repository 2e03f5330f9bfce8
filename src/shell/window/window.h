// Window mode: one GTK window whose web view shows the embedded page from
// the kestrova: scheme and carries its command calls to the page bridge.
//   GET  kestrova://app/<file>        the asset table (HTML with the CSP)
//   POST kestrova://app/ipc/<command> body: JSON arguments -> {"ok": result} | {"error": text}
// Events reach the page as window.__kestrovaDispatchEvent(name, payload).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/events.h"
#include "shell/config.h"
#include "shell/window/dialogs_gtk.h"
#include "shell/page_bridge.h"

namespace kestrova {

// True when a display is named (DISPLAY or WAYLAND_DISPLAY) and GTK can
// open it; false means the program runs headless.
bool open_display();

class AppWindow {
 public:
  // Needs open_display() first. The page's storage goes to
  // <data_dir>/webview.
  AppWindow(const AppShellConfig& config, PageBridge& bridge, EventBus& events, DialogsGtk& dialogs,
            const std::filesystem::path& data_dir);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // Shows the window and runs the event loop until the window is closed or
  // SIGTERM/SIGINT arrives.
  void run();
  // Ends run(): open dialogs are cancelled first. GTK thread only.
  void quit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova
