// Reading JSON from outside the process with its nesting bounded.
// nlohmann's parser itself keeps its own stack, but copying, printing and
// comparing a value recurse once per level: a body of a few hundred
// kilobytes of '[' would overflow the thread's stack. Depth is checked by a
// SAX pass that builds nothing, before any value exists.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/command.h"
#include "link/result.h"

namespace kestrova {

// Far deeper than any request the page or a spoke sends.
constexpr size_t kJsonMaxDepth = 64;

enum class JsonCheck { Ok, Invalid, TooDeep };
JsonCheck check_json(std::string_view text, size_t max_depth = kJsonMaxDepth);

// The value, or a BadInput failure "Invalid JSON body" or "The JSON body is
// nested too deeply".
Result<json> parse_bounded_json(std::string_view text, size_t max_depth = kJsonMaxDepth);

}  // namespace kestrova
