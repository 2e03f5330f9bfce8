// The hub's answer forms: a bare status, a created id as plain text, a JSON
// list; and the refusal that ends a request with a ready answer.
#pragma once

#include <stdexcept>
#include <string>

#include "core/command.h"
#include "core/http_server.h"

namespace kestrova {

inline constexpr const char* kPlainText = "text/plain; charset=utf-8";
inline constexpr const char* kJsonType = "application/json";

// Status with an empty body and no content type.
HttpResponse status_answer(int status);
// 200, plain text, the id and nothing else.
HttpResponse id_answer(const std::string& id);
// 200, application/json, compact; text that is not UTF-8 answers 500 with
// the writer's message as plain text.
HttpResponse json_answer(const json& value);
// A status with a short plain-text explanation.
HttpResponse text_answer(int status, std::string text);

// Thrown while a route reads its inputs or runs: the request ends with
// `answer`. Routes throw it for the framework's refusals (400/413/415/422)
// and for their own bare statuses (403, 404, ...).
struct HubRefusal : std::runtime_error {
  explicit HubRefusal(HttpResponse a) : std::runtime_error("hub refusal"), answer(std::move(a)) {}
  HttpResponse answer;
};

}  // namespace kestrova
