// A check of the whole window road, for the window smoke test only: run
// when KESTROVA_WINDOW_SELFTEST is set, once the page has loaded.
#pragma once

#include <functional>

#include "core/events.h"
#include "shell/window/dialogs_gtk.h"

typedef struct _WebKitWebView WebKitWebView;

namespace kestrova {

// Sends an event into the page, has the page call commands through its own
// fetch road (one of them shows a file dialog, which is cancelled), has a
// worker thread ask for a dialog too, reads the page's policy and storage,
// then prints one line "Window self-test: <json>" and calls `done`.
void start_window_self_test(WebKitWebView* view, EventBus& events, DialogsGtk& dialogs, std::function<void()> done);

}  // namespace kestrova
