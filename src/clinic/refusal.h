// A command refused for what it was asked (bad input, an unknown record, a
// conflict with what is stored) rather than for a failure of the
// installation. The text is the command's answer; the kind lets the hub's
// routes answer a client-error status, so a spoke's replay counts such a
// change as done instead of retrying it for ever.
#pragma once

#include <string>

#include "core/errors.h"

namespace kestrova {

enum class RefusalKind { BadInput, NotFound, Conflict };

struct Refusal : CmdError {
  Refusal(RefusalKind k, const std::string& text) : CmdError(text), kind(k) {}
  RefusalKind kind;
};

}  // namespace kestrova
