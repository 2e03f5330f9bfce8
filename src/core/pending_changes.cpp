#include "core/pending_changes.h"

#include "core/clock.h"
#include "core/errors.h"

namespace kestrova {

void queue_pending_change(Db& db, std::string_view endpoint, std::string_view method, std::string_view payload) {
  int64_t now = unix_seconds().value_or(0);
  or_fail("Failed to queue pending change", [&] {
    db.run("INSERT INTO pending_changes (endpoint, method, payload, created_at, synced) VALUES (?1, ?2, ?3, ?4, 0)",
           {endpoint, method, payload, now});
  });
}

std::string encode_path_segment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace kestrova
