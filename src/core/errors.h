// A command's failure: its text is the answer the page receives, unchanged.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/db.h"

namespace kestrova {

struct CmdError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs f; a database failure inside it becomes the command's text
// "<phrase>: <database message>".
template <class F>
decltype(auto) or_fail(std::string_view phrase, F&& f) {
  try {
    return f();
  } catch (const DbError& e) {
    throw CmdError(std::string(phrase) + ": " + e.what());
  }
}

}  // namespace kestrova
