// Record ids and file names travel to the hub inside a path. Each one is
// percent-encoded as a single segment when a spoke queues it, and decoded
// by the hub after routing, so a '/' or '?' in an id cannot change the route.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// Everything but the unreserved characters (A-Z a-z 0-9 - . _ ~) as %XX.
std::string encode_path_segment(std::string_view segment);

// %XX (either case) back to bytes; a '%' not followed by two hex digits is
// taken literally (peers send names like "50%off.txt" unencoded). A '+'
// stays a '+': this is a path, not a form.
std::string decode_path_segment(std::string_view segment);

}  // namespace kestrova
