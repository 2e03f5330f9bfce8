// Headless mode: the page's files, its commands and its events over HTTP on
// 127.0.0.1 only, for browser tests and automation.
//   POST /ipc/<command>   body: JSON arguments -> {"ok": result} | {"error": text}
//   GET  /events          Server-Sent Events
//   POST /shell/dialogs   {"answers": [path | null, ...]} for the next dialogs
// Everything but the page's files needs "Authorization: Bearer <key>".
#pragma once

#include <memory>
#include <string>

#include "core/events.h"
#include "core/http_server.h"
#include "shell/dialogs_scripted.h"
#include "shell/page_bridge.h"

namespace kestrova {

class HeadlessShell {
 public:
  HeadlessShell(PageBridge& bridge, EventBus& events, ScriptedDialogs& dialogs, std::string key, std::string csp);
  ~HeadlessShell();

  // Answers the bound port; throws when it cannot listen.
  uint16_t start(uint16_t port);
  void stop();

  HttpResponse handle(const HttpRequest& req);  // public for tests

 private:
  HttpResponse ipc(const std::string& command, const HttpRequest& req);
  HttpResponse events_stream();
  HttpResponse push_dialog_answers(const HttpRequest& req);
  bool host_allowed(const HttpRequest& req) const;
  bool key_ok(const HttpRequest& req) const;

  PageBridge& bridge_;
  EventBus& events_;
  ScriptedDialogs& dialogs_;
  std::string key_;
  std::string csp_;
  uint16_t port_ = 0;
  std::unique_ptr<HttpServer> server_;
};

// Bodies above this are refused with 413.
constexpr size_t kHeadlessBodyLimit = 16 * 1024 * 1024;

}  // namespace kestrova
