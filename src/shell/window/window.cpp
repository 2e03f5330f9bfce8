#include "shell/window/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "shell/assets.h"
#include "shell/window/window_selftest.h"

namespace kestrova {

namespace {

constexpr const char* kScheme = "kestrova";
constexpr const char* kAppRoot = "kestrova://app/";
// As in headless mode.
constexpr size_t kBodyLimit = 16 * 1024 * 1024;

// The payload travels as an argument (JSON text parsed by the page's own
// JSON.parse), never as part of the script.
constexpr const char* kDispatchEvent =
    "if (typeof window.__kestrovaDispatchEvent === 'function')\n"
    "  window.__kestrovaDispatchEvent(name, JSON.parse(payload));";

using Headers = std::vector<std::pair<std::string, std::string>>;

bool is_app_uri(std::string_view u) { return u.rfind(kAppRoot, 0) == 0 || u == "kestrova://app"; }

// A file the page made itself (an export built in the page) is saved, not
// shown in place of the page.
bool is_page_file(std::string_view u) { return u.rfind("blob:kestrova://app/", 0) == 0 || u.rfind("data:", 0) == 0; }

// The body is handed over, not copied: the stream reads it where it lies.
void respond(WebKitURISchemeRequest* req, int status, const char* reason, const std::string& type, std::string body,
             const Headers& headers = {}) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(r, type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Cache-Control", "no-store");
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(r, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, r);
  g_object_unref(r);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void respond_text(WebKitURISchemeRequest* req, int status, const char* reason, const Headers& headers = {}) {
  respond(req, status, reason, "text/plain; charset=utf-8", reason, headers);
}

void finish_call(WebKitURISchemeRequest* req, Answer a) {
  respond(req, 200, "OK", "application/json", page_answer_body(std::move(a)));
}

enum class BodyRead { Ok, TooLarge, Failed };

BodyRead read_body(WebKitURISchemeRequest* req, std::string& out) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  if (!in) return BodyRead::Ok;  // no body
  BodyRead result = BodyRead::Ok;
  char buf[65536];
  for (;;) {
    gsize n = 0;
    if (!g_input_stream_read_all(in, buf, sizeof buf, &n, nullptr, nullptr)) {
      result = BodyRead::Failed;
      break;
    }
    if (out.size() + n > kBodyLimit) {
      result = BodyRead::TooLarge;
      break;
    }
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  g_object_unref(in);
  return result;
}

// The window's icon: the page's favicon drawn at 32 x 32 in RGBA, or a
// plain square in its colour when no SVG loader is installed.
GdkPixbuf* make_icon() {
  GdkPixbuf* icon = nullptr;
  if (auto svg = asset_bytes("/favicon.svg")) {
    if (GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/svg+xml", nullptr)) {
      gdk_pixbuf_loader_set_size(loader, 32, 32);
      bool wrote = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg->data()), svg->size(), nullptr);
      if (gdk_pixbuf_loader_close(loader, nullptr) && wrote) {
        if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader)) icon = gdk_pixbuf_add_alpha(p, FALSE, 0, 0, 0);
      }
      g_object_unref(loader);
    }
  }
  if (!icon) {
    icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
    gdk_pixbuf_fill(icon, 0x0f766eff);
  }
  return icon;
}

struct PendingAnswer {
  WebKitURISchemeRequest* req;
  Answer answer;
};

struct PendingEvent {
  std::shared_ptr<bool> alive;
  WebKitWebView* view;
  std::string name, payload;
};

void ignore_script_result(GObject* view, GAsyncResult* result, gpointer) {
  // A page that has not loaded its bridge yet simply misses the event.
  if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
    g_object_unref(v);
}

gboolean deliver_event(gpointer p) {
  auto* e = static_cast<PendingEvent*>(p);
  if (!*e->alive || !g_utf8_validate(e->name.data(), static_cast<gssize>(e->name.size()), nullptr))
    return G_SOURCE_REMOVE;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "name", g_variant_new_string(e->name.c_str()));
  g_variant_dict_insert_value(&args, "payload", g_variant_new_string(e->payload.c_str()));
  GVariant* v = g_variant_ref_sink(g_variant_dict_end(&args));
  webkit_web_view_call_async_javascript_function(e->view, kDispatchEvent, -1, v, nullptr, nullptr, nullptr,
                                                 ignore_script_result, nullptr);
  g_variant_unref(v);
  return G_SOURCE_REMOVE;
}

// Only the app's own pages load in the window; links elsewhere, new
// windows and file drops that would navigate are ignored.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view uri = raw ? raw : "";
  bool navigation = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
  if (navigation && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else if (navigation && is_page_file(uri)) {
    webkit_policy_decision_download(decision);
  } else {
    std::fprintf(stderr, "Blocked navigation to %.*s\n", static_cast<int>(uri.size()), uri.data());
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

}  // namespace

bool open_display() {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!wl || !*wl)) return false;
  return gtk_init_check(nullptr, nullptr);
}

struct AppWindow::Impl {
  Impl(const AppShellConfig& c, PageBridge& b, EventBus& e, DialogsGtk& d)
      : config(c), bridge(b), events(e), dialogs(d) {}

  const AppShellConfig& config;
  PageBridge& bridge;
  EventBus& events;
  DialogsGtk& dialogs;
  std::thread::id gtk_thread = std::this_thread::get_id();

  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);  // read and written on the GTK thread
  int subscription = 0;

  // Command calls wait here while one runs: a sync command that shows a
  // dialog spins a nested loop, and calls arriving meanwhile must not run
  // inside it (they would overtake it and re-enter the dispatcher).
  std::deque<WebKitURISchemeRequest*> calls;
  bool draining = false;

  std::string self_test;  // KESTROVA_WINDOW_SELFTEST: "1" stays open, "close" closes
  bool loaded = false;

  void on_request(WebKitURISchemeRequest* req);
  void drain_calls();
  void call(WebKitURISchemeRequest* req);
  void quit();

  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self) {
    static_cast<Impl*>(self)->on_request(req);
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Impl*>(self)->quit();
    return TRUE;  // the window goes with the AppWindow, after the loop
  }
  static gboolean on_stop_signal(gpointer self) {
    static_cast<Impl*>(self)->quit();
    return G_SOURCE_CONTINUE;
  }
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
  }
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self);
};

// The user picks where a page file goes, as for every other export.
gboolean AppWindow::Impl::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self) {
  gchar* base = g_path_get_basename(suggested && *suggested ? suggested : "download");
  std::string name = base;
  g_free(base);
  if (name == "." || name == ".." || name == "/") name = "download";
  auto path = static_cast<Impl*>(self)->dialogs.save_file("Save file", {}, name);
  if (!path) {
    webkit_download_cancel(download);
    return TRUE;
  }
  gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, TRUE);  // the dialog has asked already
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void AppWindow::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<Impl*>(self);
  if (event != WEBKIT_LOAD_FINISHED || w->loaded) return;
  w->loaded = true;
  bool close_after = w->self_test == "close";
  start_window_self_test(view, w->events, w->dialogs, [w, close_after] {
    if (close_after) gtk_window_close(GTK_WINDOW(w->window));
  });
}

// Every load (sign-out reloads the page) starts with no events heard: hand
// the page the last link event, so its badge and lock show the link's state.
void AppWindow::Impl::on_page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<Impl*>(self);
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (auto last = w->events.last_link_event()) {
    PendingEvent e{w->alive, view, last->first, last->second.dump(-1, ' ', false, json::error_handler_t::replace)};
    deliver_event(&e);
  }
}

void AppWindow::Impl::on_request(WebKitURISchemeRequest* req) {
  const char* p = webkit_uri_scheme_request_get_path(req);
  std::string path = p ? p : "";
  const char* m = webkit_uri_scheme_request_get_http_method(req);
  std::string method = m ? m : "GET";

  if (path.rfind("/ipc/", 0) == 0) {
    if (method != "POST") return respond_text(req, 405, "Method not allowed", {{"Allow", "POST"}});
    calls.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req)));
    drain_calls();
    return;
  }
  if (method != "GET" && method != "HEAD")
    return respond_text(req, 405, "Method not allowed", {{"Allow", "GET, HEAD"}});
  auto asset = serve_asset(path);
  if (!asset) return respond_text(req, 404, "Not found");
  Headers h;
  if (asset->is_html) h.push_back({"Content-Security-Policy", config.csp});
  respond(req, 200, "OK", asset->content_type, method == "HEAD" ? std::string() : asset->body, h);
}

void AppWindow::Impl::drain_calls() {
  if (draining) return;
  draining = true;
  while (!calls.empty()) {
    WebKitURISchemeRequest* req = calls.front();
    calls.pop_front();
    call(req);
    g_object_unref(req);
  }
  draining = false;
}

void AppWindow::Impl::call(WebKitURISchemeRequest* req) {
  std::string path = webkit_uri_scheme_request_get_path(req);
  gchar* decoded = g_uri_unescape_string(path.c_str() + 5, nullptr);  // none for a bad or NUL escape
  std::string name = decoded ? decoded : "";
  g_free(decoded);
  if (name.empty()) return respond(req, 400, "Bad Request", "application/json", page_error_body("Invalid command name"));

  std::string body;
  switch (read_body(req, body)) {
    case BodyRead::TooLarge:
      return respond(req, 413, "Payload Too Large", "application/json", page_error_body("Request body too large"));
    case BodyRead::Failed:
      return respond(req, 400, "Bad Request", "application/json", page_error_body("Failed to read the request body"));
    case BodyRead::Ok: break;
  }
  Result<json> call = read_call_args(body);
  if (!call) return respond(req, 400, "Bad Request", "application/json", page_error_body(call.error));
  json& args = *call;

  // The command runs on a worker (this thread never runs one nor waits for
  // the database or the network); its answer is carried back here.
  g_object_ref(req);
  auto thread = gtk_thread;
  bridge.invoke(name, args, [req, thread](Answer a) {
    if (std::this_thread::get_id() == thread) {
      finish_call(req, std::move(a));
      g_object_unref(req);
      return;
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* pa = static_cast<PendingAnswer*>(p);
          finish_call(pa->req, std::move(pa->answer));
          return G_SOURCE_REMOVE;
        },
        new PendingAnswer{req, std::move(a)},
        [](gpointer p) {
          auto* pa = static_cast<PendingAnswer*>(p);
          g_object_unref(pa->req);
          delete pa;
        });
  });
}

void AppWindow::Impl::quit() {
  dialogs.close_open();
  if (loop) g_main_loop_quit(loop);
}

AppWindow::AppWindow(const AppShellConfig& config, PageBridge& bridge, EventBus& events, DialogsGtk& dialogs,
                     const std::filesystem::path& data_dir)
    : impl_(std::make_unique<Impl>(config, bridge, events, dialogs)) {
  Impl& w = *impl_;
  const MainWindowSettings& s = config.window;

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w.window);
  gtk_window_set_title(win, s.title.c_str());
  gtk_window_set_default_size(win, s.width, s.height);
  GdkGeometry hints{};
  hints.min_width = s.min_width;
  hints.min_height = s.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  GdkPixbuf* icon = make_icon();
  gtk_window_set_icon(win, icon);
  g_object_unref(icon);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(Impl::on_delete), &w);
  dialogs.set_parent(win);

  // The page's local storage (its stored login, theme) lives in the data
  // folder, private to this user.
  std::filesystem::path store = data_dir / "webview";
  std::error_code ec;
  std::filesystem::create_directories(store, ec);
  ::chmod(store.c_str(), 0700);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", store.c_str(), "base-cache-directory", (store / "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Everything is local: no web cache, no back-forward page cache.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, Impl::on_scheme_request, &w, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  g_signal_connect(context, "download-started", G_CALLBACK(Impl::on_download), &w);

  w.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);  // the view holds it
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));

  // Events may come from any thread; they are queued for the GTK thread.
  w.subscription = events.subscribe([alive = w.alive, view = w.view](const std::string& name, const json& payload) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT, deliver_event,
        new PendingEvent{alive, view, name, payload.dump(-1, ' ', false, json::error_handler_t::replace)},
        [](gpointer p) { delete static_cast<PendingEvent*>(p); });
  });

  g_signal_connect(w.view, "load-changed", G_CALLBACK(Impl::on_page_loaded), &w);
  if (const char* t = std::getenv("KESTROVA_WINDOW_SELFTEST"); t && *t) {
    w.self_test = t;
    g_signal_connect(w.view, "load-changed", G_CALLBACK(Impl::on_load_changed), &w);
  }
  webkit_web_view_load_uri(w.view, (std::string(kAppRoot) + s.content).c_str());
}

AppWindow::~AppWindow() {
  impl_->events.unsubscribe(impl_->subscription);
  *impl_->alive = false;
  impl_->dialogs.set_parent(nullptr);
  gtk_widget_destroy(impl_->window);
}

void AppWindow::run() {
  Impl& w = *impl_;
  w.loop = g_main_loop_new(nullptr, FALSE);
  guint term = g_unix_signal_add(SIGTERM, Impl::on_stop_signal, &w);
  guint intr = g_unix_signal_add(SIGINT, Impl::on_stop_signal, &w);
  // main blocked both for its threads; this thread takes them now that the
  // loop's handlers are in place.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  gtk_widget_show_all(w.window);
  gtk_window_present(GTK_WINDOW(w.window));
  g_main_loop_run(w.loop);
  g_source_remove(term);
  g_source_remove(intr);
  g_main_loop_unref(w.loop);
  w.loop = nullptr;
}

void AppWindow::quit() { impl_->quit(); }

}  // namespace kestrova
