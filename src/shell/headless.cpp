/*
 * Serves the page, its commands and its events over a loopback HTTP server. Each request passes
 * the host check in handle; page files are then served without a key, while command, event and
 * dialog paths must present it first. Commands go to the PageBridge and the worker waits for the
 * answer, events flow from the EventBus through a queue per subscriber, and posted dialog answers
 * go to the ScriptedDialogs that later dialogs read.
 */
#include "shell/headless.h"

#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "core/bounded_json.h"
#include "link/path_segment.h"
#include "shell/assets.h"

namespace kestrova {

namespace {

// The replace handler turns invalid UTF-8 into the replacement character, where the default one
// would throw.
HttpResponse json_answer(int status, const json& j) {
  return {status, "application/json", {}, j.dump(-1, ' ', false, json::error_handler_t::replace), {}};
}

HttpResponse error_answer(int status, const std::string& text) {
  return {status, "application/json", {}, page_error_body(text), {}};
}

bool host_is_loopback(std::string_view host) {
  // "127.0.0.1", "localhost", either with ":port"
  auto colon = host.rfind(':');
  // The text before the last colon is compared whole: "localhost:8080" gives "localhost" and
  // passes, while "localhost.example:8080", "[::1]:8080" and an empty header are refused.
  std::string_view name = colon == std::string_view::npos ? host : host.substr(0, colon);
  return name == "127.0.0.1" || name == "localhost";
}

// One subscriber's queue of events, written by EventBus (never blocks) and
// read by the thread that streams them.
struct EventQueue {
  std::mutex m;
  std::condition_variable cv;
  // Complete event-stream frames in order of arrival, guarded by m.
  std::deque<std::string> frames;
};

}  // namespace

HeadlessShell::HeadlessShell(PageBridge& bridge, EventBus& events, ScriptedDialogs& dialogs, std::string key,
                             std::string csp)
    : bridge_(bridge), events_(events), dialogs_(dialogs), key_(std::move(key)), csp_(std::move(csp)) {}

// The request handler captures this object, so the server is stopped before the members go away.
HeadlessShell::~HeadlessShell() { stop(); }

uint16_t HeadlessShell::start(uint16_t port) {
  HttpServerOptions options = http_options_from_env();
  // Set after the environment is read, so this limit overrides whatever body limit came from
  // there.
  options.body_limit = kHeadlessBodyLimit;
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& r) { return handle(r); }, options);
  port_ = server_->start("127.0.0.1", port);
  return port_;
}

void HeadlessShell::stop() {
  // Does nothing when start was never called.
  if (server_) server_->stop();
}

bool HeadlessShell::host_allowed(const HttpRequest& req) const {
  // A page on another site that resolves its name to 127.0.0.1 (DNS
  // rebinding) sends its own Host and Origin; refuse both.
  if (!host_is_loopback(req.header("host"))) return false;
  std::string origin = req.header("origin");
  // Browsers leave Origin out of many same-origin GETs, and other clients seldom send it, so its
  // absence is accepted.
  if (origin.empty()) return true;
  for (const char* prefix : {"http://127.0.0.1", "http://localhost"}) {
    std::string p = prefix;
    if (origin == p || origin.rfind(p + ":", 0) == 0) return true;
  }
  return false;
}

bool HeadlessShell::key_ok(const HttpRequest& req) const {
  std::string auth = req.header("authorization");
  const std::string prefix = "Bearer ";
  if (auth.rfind(prefix, 0) != 0) return false;
  std::string given = auth.substr(prefix.size());
  // The sizes are compared first because CRYPTO_memcmp reads key_.size() bytes from both sides. It
  // takes the same time wherever the first difference lies, so timing does not show how much of a
  // guess was right.
  return given.size() == key_.size() && CRYPTO_memcmp(given.data(), key_.data(), key_.size()) == 0;
}

HttpResponse HeadlessShell::handle(const HttpRequest& req) {
  if (!host_allowed(req)) return {403, "text/plain; charset=utf-8", {}, "Forbidden host or origin", {}};
  // Without a '?', find gives npos and substr keeps the whole target.
  std::string path = req.target.substr(0, req.target.find('?'));

  bool api = path.rfind("/ipc/", 0) == 0 || path == "/events" || path.rfind("/shell/", 0) == 0;
  if (!api) {
    // (The server answers HEAD as GET without the body.)
    if (req.method != "GET")
      return {405, "text/plain; charset=utf-8", {{"Allow", "GET, HEAD"}}, "Method not allowed", {}};
    // An unknown path normally gets the index page, so the 404 below appears only when that page
    // cannot be produced either.
    auto asset = serve_asset(path);
    if (!asset) return {404, "text/plain; charset=utf-8", {}, "Not found", {}};
    HttpResponse r{200, asset->content_type, {}, std::move(asset->body), {}};
    if (asset->is_html) r.headers.push_back({"Content-Security-Policy", csp_});
    r.headers.push_back({"Cache-Control", "no-store"});
    return r;
  }

  if (!key_ok(req)) return {401, "text/plain; charset=utf-8", {{"WWW-Authenticate", "Bearer"}}, "Unauthorized", {}};
  req.mark_admitted();  // the client holds the key: its connection keeps its slot at the cap

  if (path.rfind("/ipc/", 0) == 0) {
    if (req.method != "POST") return {405, "text/plain; charset=utf-8", {{"Allow", "POST"}}, "Method not allowed", {}};
    // The 5 skips "/ipc/": "/ipc/get_pets" yields "get_pets". An empty result is refused as
    // invalid.
    std::string name = decode_path_segment(path.substr(5));
    if (name.empty()) return error_answer(400, "Invalid command name");
    return ipc(name, req);
  }
  if (path == "/events") {
    if (req.method != "GET") return {405, "text/plain; charset=utf-8", {{"Allow", "GET"}}, "Method not allowed", {}};
    return events_stream();
  }
  if (path == "/shell/dialogs") {
    if (req.method != "POST") return {405, "text/plain; charset=utf-8", {{"Allow", "POST"}}, "Method not allowed", {}};
    return push_dialog_answers(req);
  }
  return {404, "text/plain; charset=utf-8", {}, "Not found", {}};
}

HttpResponse HeadlessShell::ipc(const std::string& command, const HttpRequest& req) {
  Result<json> call = read_call_args(req.body);
  if (!call) return error_answer(400, call.error);
  json& args = *call;
  // A sync command runs right here, on the server's worker that runs this
  // request; an async one answers later, so wait for it here too.
  std::promise<Answer> promise;
  // The callback holds the promise by reference, so this function must not return before
  // done.get() has the answer. A command that fails still gets status 200, with its error in the
  // body; 400 is for arguments that cannot be read.
  auto done = promise.get_future();
  bridge_.call(command, args, [&promise](Answer a) { promise.set_value(std::move(a)); });
  return {200, "application/json", {}, page_answer_body(done.get()), {}};
}

HttpResponse HeadlessShell::events_stream() {
  HttpResponse r;
  r.content_type = "text/event-stream";
  r.headers = {{"Cache-Control", "no-store"}};
  r.stream = [this](StreamWriter& w) {
    // Shared by this loop and the subscriber callback, so the queue lives as long as either holds
    // it.
    auto q = std::make_shared<EventQueue>();
    // A page that connects after the link last changed learns its state first.
    int id = events_.subscribe_with_link_state([q](const std::string& name, const json& payload) {
      // A blank line ends an event. The JSON is dumped without indentation and escapes line breaks
      // inside strings, so it stays on its single data line.
      std::string frame = "event: " + name + "\ndata: " +
                          payload.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
      {
        std::lock_guard<std::mutex> g(q->m);
        q->frames.push_back(std::move(frame));
      }
      q->cv.notify_one();
    });
    // An opening comment lets the client know the stream is live.
    bool alive = w.write(": connected\n\n");
    auto last_write = std::chrono::steady_clock::now();
    while (alive && w.open()) {
      std::deque<std::string> batch;
      {
        std::unique_lock<std::mutex> g(q->m);
        // The half-second limit makes the loop look at w.open() again even when no event comes.
        q->cv.wait_for(g, std::chrono::milliseconds(500), [&] { return !q->frames.empty(); });
        // The whole queue is taken under the lock and written after its release, so a slow client
        // does not hold up the thread that publishes events.
        batch.swap(q->frames);
      }
      // After one failed write the rest of the batch is skipped and the outer loop ends.
      for (auto& f : batch) alive = alive && w.write(f);
      if (!batch.empty()) last_write = std::chrono::steady_clock::now();
      // Any event written restarts the 15 seconds, so pings go out only on a quiet stream.
      if (std::chrono::steady_clock::now() - last_write > std::chrono::seconds(15)) {
        alive = w.write(": ping\n\n");  // finds peers that went away
        last_write = std::chrono::steady_clock::now();
      }
    }
    events_.unsubscribe(id);
  };
  return r;
}

HttpResponse HeadlessShell::push_dialog_answers(const HttpRequest& req) {
  // A body that does not parse becomes a JSON null, which the object test below refuses with the
  // same 400.
  json body = parse_bounded_json(req.body).value.value_or(json());
  if (!body.is_object() || !body.contains("answers") || !body["answers"].is_array())
    return error_answer(400, "Expected {\"answers\": [path or null, ...]}");
  // Collected first and pushed only when all entries are valid, so a bad entry leaves the dialog
  // queue unchanged.
  std::vector<std::optional<std::string>> answers;
  for (const auto& a : body["answers"]) {
    if (a.is_null()) answers.push_back(std::nullopt);
    else if (a.is_string()) answers.push_back(a.get<std::string>());
    else return error_answer(400, "Each answer must be a path text or null");
  }
  dialogs_.push_answers(answers);
  json ok;
  ok["ok"] = nullptr;
  return json_answer(200, ok);
}

}  // namespace kestrova
