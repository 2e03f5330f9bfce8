// The hub's answer forms: a bare status, a created id as plain text, a JSON
// list; and the refusal that ends a request with a status of its own.
#pragma once

#include <string>

#include "core/command.h"
#include "core/errors.h"
#include "core/http_server.h"

namespace kestrova {

inline constexpr const char* kPlainText = "text/plain; charset=utf-8";
inline constexpr const char* kJsonType = "application/json";

// Status with an empty body and no content type.
HttpResponse status_answer(int status);
// 200, plain text, the id and nothing else.
HttpResponse id_answer(const std::string& id);
// 200, application/json, compact; text that is not UTF-8 answers 500 with
// the writer's message as plain text. A list written straight from its rows
// becomes the body as it is, without a copy.
HttpResponse json_answer(CommandResult value);
// A status with a short plain-text explanation.
HttpResponse text_answer(int status, std::string text);

// A refusal whose HTTP status is finer than its kind says: thrown while a
// route reads its inputs or runs (400/413/415/422 for a body or query that
// does not read, 401 for a spent envelope, 403 for a role the hub does not
// admit). The request ends with `status` and `text` as plain text (kept
// whole: what() stops at a NUL byte), or the bare status when there is no
// text. A clinic Refusal needs no status: the router answers its kind
// (400/404/409).
struct HubRefusal : Refusal {
  explicit HubRefusal(int status, const std::string& text = {});
  // An answer given before in the same form (a status and plain text or
  // nothing), given again.
  explicit HubRefusal(const HttpResponse& earlier) : HubRefusal(earlier.status, earlier.body) {}

  int status;
  std::string text;  // empty: the status alone
  HttpResponse answer() const;
};

}  // namespace kestrova
