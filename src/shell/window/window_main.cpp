// Entry of the window module.
#include "shell/window/window.h"
#include "shell/window_module.h"

namespace kestrova {

extern "C" int kestrova_window_main(const WindowRun& run) {
  if (!open_display()) return -1;
  DialogsGtk dialogs;
  auto [bridge, events] = run.wire(dialogs);
  {
    AppWindow window(*run.config, *bridge, *events, dialogs, run.data_dir);
    window.run();
  }
  // Workers still waiting for a dialog get a cancel, so the dispatcher's
  // pool can wind down while the dialogs still exist.
  dialogs.shut_down();
  run.unwire();
  return 0;
}

}  // namespace kestrova
