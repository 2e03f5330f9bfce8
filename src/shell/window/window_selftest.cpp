/*
 * Drives the page, a worker thread and a download together and reports the outcome as one JSON
 * line. A first script plants an event catcher; its completion emits the test event, starts a
 * repeating timer that closes dialogs, starts the worker and runs the main script. The page's
 * result, the worker's answer and the end of the download may arrive in any order on the main
 * loop. Whichever comes last prints the report, frees the shared state and calls the callback.
 */
#include "shell/window/window_selftest.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "core/command.h"

namespace kestrova {

namespace {

// Text that would break out of a script if it were pasted into one.
constexpr const char* kAwkwardText = "<b>x</b>\"'\\`${1}</script>\n";

// The promise sits on window because kRun, a separate script call, awaits it later. An event that
// arrives before kRun starts is not lost, since a resolved promise keeps its value.
constexpr const char* kCatchEvent = R"JS(
// The page's bridge may define its handler before or after this runs: keep
// whatever it sets as the next handler, and answer with ours.
window.__kestrovaSelfTestEvent = new Promise((resolve) => {
  let next = window.__kestrovaDispatchEvent;
  const catcher = (name, payload) => {
    if (name === 'self-test') resolve(payload);
    else if (typeof next === 'function') next(name, payload);
  };
  Object.defineProperty(window, '__kestrovaDispatchEvent', {
    configurable: true, get: () => catcher, set: (f) => { next = f; },
  });
});
return true;
)JS";

// The storage key is read before it is written, so the first run over a given store reports null
// and a later one 'kept'. The outside link is clicked before location.href is read, so the
// reported url shows whether the page was led away.
constexpr const char* kRun = R"JS(
const event = await window.__kestrovaSelfTestEvent;
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
const call = async (name, args) => {
  const r = await fetch('/ipc/' + encodeURIComponent(name), {
    method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(args ?? {}),
  });
  return {status: r.status, body: await r.json()};
};
const [dialog, devices, refused] = await Promise.all([
  call('plugin:dialog|open', {title: 'Self-test', filters: [{name: 'Databases', extensions: ['db']}]}),
  call('get_connected_devices'),
  call('drop_tables'),
]);
let evalBlocked = false;
try { (0, eval)('1'); } catch (e) { evalBlocked = true; }
const stored = localStorage.getItem('kestrova-self-test');
localStorage.setItem('kestrova-self-test', 'kept');
const away = document.createElement('a');
away.href = 'https://example.invalid/';
document.body.appendChild(away);
away.click();
away.remove();
const file = document.createElement('a');
file.href = URL.createObjectURL(new Blob(['kestrova'], {type: 'text/plain'}));
file.download = 'self-test.txt';
document.body.appendChild(file);
file.click();
file.remove();
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
return {event, dialog, devices, refused, evalBlocked, stored, url: location.href, title: document.title};
)JS";

// Lives on the heap until finish_if_ready deletes it; the callbacks hold it as a bare pointer.
struct SelfTest {
  WebKitWebView* view;
  EventBus& events;
  DialogsGtk& dialogs;
  std::function<void()> done;
  guint closer = 0;
  int dialogs_closed = 0;
  std::thread worker;
  // Empty until the worker reports; false then means its dialog gave no file.
  std::optional<bool> worker_answered;
  std::optional<json> page;
  std::string download_error;
  bool download_done = false;

  void finish_if_ready() {
    if (!page || !worker_answered || !download_done) return;
    // Posting the answer was the worker's last act, so this waits only for the thread to end.
    // Destroying a std::thread that is still joinable would terminate the program.
    worker.join();
    g_source_remove(closer);
    json out;
    out["page"] = *page;
    out["workerDialog"] = *worker_answered ? "answered" : "cancelled";
    out["dialogsClosed"] = dialogs_closed;
    out["download"] = download_error.empty() ? "saved" : download_error;
    std::printf("Window self-test: %s\n", out.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    std::fflush(stdout);
    // Moved out first, because the member dies with the object.
    auto d = std::move(done);
    delete this;
    d();
  }
};

json script_result(WebKitWebView* view, GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(view, result, &error);
  json out;
  if (!v) {
    out["scriptError"] = error ? error->message : "unknown";
    g_clear_error(&error);
    return out;
  }
  char* text = jsc_value_to_json(v, 0);
  // With exceptions off, text that does not parse gives a discarded value instead of a throw
  // through GLib's C frames.
  out = text ? json::parse(text, nullptr, false) : json();
  g_free(text);
  g_object_unref(v);
  return out;
}

void on_run(GObject* view, GAsyncResult* result, gpointer p) {
  auto* t = static_cast<SelfTest*>(p);
  t->page = script_result(WEBKIT_WEB_VIEW(view), result);
  t->finish_if_ready();
}

// Keeps firing, since the dialogs of the page, the worker and the download may open at different
// times.
gboolean close_dialogs(gpointer p) {
  auto* t = static_cast<SelfTest*>(p);
  t->dialogs_closed += static_cast<int>(t->dialogs.open_count());
  t->dialogs.close_open();
  return G_SOURCE_CONTINUE;
}

// A file the page makes goes through the save dialog (cancelled here).
void on_download(WebKitWebContext*, WebKitDownload* download, gpointer p) {
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* e, gpointer p) {
                     bool cancelled = g_error_matches(e, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
                     static_cast<SelfTest*>(p)->download_error = cancelled ? "cancelled" : e ? e->message : "failed";
                   }),
                   p);
  // WebKit emits this after a failure too, with "failed" first, so download_error is already set
  // here.
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer p) {
                     auto* t = static_cast<SelfTest*>(p);
                     t->download_done = true;
                     t->finish_if_ready();
                   }),
                   p);
}

void on_catching(GObject* view, GAsyncResult* result, gpointer p) {
  auto* t = static_cast<SelfTest*>(p);
  script_result(WEBKIT_WEB_VIEW(view), result);
  json payload;
  payload["text"] = kAwkwardText;
  t->events.emit("self-test", payload);
  t->closer = g_timeout_add(50, close_dialogs, t);
  t->worker = std::thread([t] {
    bool answered = t->dialogs.open_file("Self-test", {{"Databases", {"db"}}}).has_value();
    // Passes the answer to the main loop, so the results are written on one thread and need no
    // lock. The destroy callback frees the pair even if this call deleted the SelfTest.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* pair = static_cast<std::pair<SelfTest*, bool>*>(p);
          pair->first->worker_answered = pair->second;
          pair->first->finish_if_ready();
          return G_SOURCE_REMOVE;
        },
        new std::pair<SelfTest*, bool>(t, answered), [](gpointer p) { delete static_cast<std::pair<SelfTest*, bool>*>(p); });
  });
  webkit_web_view_call_async_javascript_function(t->view, kRun, -1, nullptr, nullptr, nullptr, nullptr, on_run, t);
}

}  // namespace

void start_window_self_test(WebKitWebView* view, EventBus& events, DialogsGtk& dialogs, std::function<void()> done) {
  auto* t = new SelfTest{view, events, dialogs, std::move(done), 0, 0, {}, {}, {}, {}, false};
  g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(on_download), t);
  webkit_web_view_call_async_javascript_function(view, kCatchEvent, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_catching, t);
}

}  // namespace kestrova
