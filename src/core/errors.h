// A command's failure: its text is the answer the page receives, unchanged.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/db.h"
#include "link/result.h"

namespace kestrova {

struct CmdError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A command refused for what it was asked (bad input, an unknown record, a
// conflict with what is stored) rather than for a failure of the
// installation. The text is the command's answer; the kind lets the hub's
// routes answer a client-error status, so a spoke's replay counts such a
// change as done instead of retrying it for ever. The kinds are those a
// returned `Result`/`Status` carries; a refusal is never `Failure`.
using RefusalKind = ErrorKind;

struct Refusal : CmdError {
  Refusal(RefusalKind k, const std::string& text) : CmdError(text), kind(k) {}
  RefusalKind kind;
};

// Runs f; a database failure inside it becomes the command's text
// "<phrase>: <database message>". A broken UNIQUE, PRIMARY KEY or FOREIGN
// KEY constraint is a conflict with what is stored (a create whose id
// exists, a record of an owner or pet that is not there), not a failure of
// the installation: it is a Refusal, which the hub answers 409, so a spoke
// marks that change done instead of sending it again for ever.
template <class F>
decltype(auto) or_fail(std::string_view phrase, F&& f) {
  try {
    return f();
  } catch (const DbError& e) {
    std::string text = std::string(phrase) + ": " + e.what();
    if (e.is_conflict()) throw Refusal(RefusalKind::Conflict, text);
    throw CmdError(text);
  }
}

// Runs f; a database failure inside it becomes the command's text: the
// database's message alone.
template <class F>
decltype(auto) db_step(F&& f) {
  try {
    return f();
  } catch (const DbError& e) {
    throw CmdError(e.what());
  }
}

// Runs f where a failure of type E is deliberately of no consequence: the
// caller goes on as if f had not been called. `why` is the reason, stated
// at each use, why going on is right there. True when f completed.
template <class E, class F>
bool ignore_failure([[maybe_unused]] std::string_view why, F&& f) {
  try {
    f();
    return true;
  } catch (const E&) {
    return false;
  }
}

}  // namespace kestrova
