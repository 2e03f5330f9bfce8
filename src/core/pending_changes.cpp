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

}  // namespace kestrova
