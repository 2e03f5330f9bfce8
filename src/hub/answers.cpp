/*
 * Builds the hub's HTTP answers and turns a refusal into one, keeping its exact status beside the
 * coarser kind the base class takes.
 */
#include "hub/answers.h"

namespace kestrova {

HttpResponse status_answer(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

HttpResponse id_answer(const std::string& id) { return text_answer(200, id); }

HttpResponse text_answer(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.content_type = kPlainText;
  r.body = std::move(text);
  return r;
}

namespace {

RefusalKind kind_of(int status) {
  if (status == 404) return RefusalKind::NotFound;
  if (status == 409) return RefusalKind::Conflict;
  // Statuses such as 401, 403 and 422 end here too; answer() still sends the exact one.
  return RefusalKind::BadInput;
}

}  // namespace

// With no text the base gets words such as "status 403", while the member stays empty so that
// answer() sends the bare status.
HubRefusal::HubRefusal(int status, const std::string& text)
    : Refusal(kind_of(status), text.empty() ? "status " + std::to_string(status) : text),
      status(status),
      text(text) {}

HttpResponse HubRefusal::answer() const { return text.empty() ? status_answer(status) : text_answer(status, text); }

HttpResponse json_answer(CommandResult value) {
  HttpResponse r;
  try {
    r.body = std::move(value).take_text();
  } catch (const json::exception& e) {
    return text_answer(500, e.what());
  }
  r.content_type = kJsonType;
  return r;
}

}  // namespace kestrova
