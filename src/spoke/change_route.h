// A queued change's route as its parts, and what it changes in words the
// page can show ("change to owner KD-1A2B3C4D").
#pragma once

#include <string>
#include <vector>

#include "core/db.h"

namespace kestrova {

struct ChangeRoute {
  std::string method;
  std::vector<std::string> segments;  // percent-decoded, without the empty first one

  // "/owners/KD-1" with "PATCH": {"PATCH", {"owners", "KD-1"}}.
  static ChangeRoute of(const std::string& method, const std::string& endpoint);
  // Whether the method is `m` and the segments read as `pattern`, whose
  // ":x" segments match any one segment ("/owners/:id").
  bool is(const char* m, const char* pattern) const;
  // The segment at `i` (the value of a ":x" of the matched pattern).
  const std::string& at(size_t i) const { return segments.at(i); }
};

// "new owner", "change to pet KD-1", "deletion of appointment KD-2",
// "payment of invoice KD-3", "password change", ...; a route the hub does
// not have reads as its method and endpoint.
std::string describe_change(const std::string& method, const std::string& endpoint);

// The same, a new record also named by the words a clinic knows it by,
// read from its payload and this copy's rows: new owner "Ann Lee", new pet
// "Rex" of "Ann Lee", new appointment "Checkup" for "Rex", new invoice of
// 32.50 for "Rex", new prescription of "Amoxicillin" for "Rex", new user
// account "desk". A payload that does not read leaves the kind alone.
std::string describe_change(Db& db, const std::string& method, const std::string& endpoint,
                            const std::string& payload);

}  // namespace kestrova
