#include "core/pending_changes.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/ids.h"

namespace kestrova {

void queue_pending_change(Db& db, std::string_view endpoint, std::string_view method, std::string_view payload) {
  int64_t now = unix_seconds().value_or(0);
  // A random id of its own: row ids start again after a reinstall, and the
  // hub keeps the ids it has applied.
  or_fail("Failed to queue pending change", [&] {
    db.run("INSERT INTO pending_changes (endpoint, method, payload, created_at, synced, change_id) "
           "VALUES (?1, ?2, ?3, ?4, 0, ?5)",
           {endpoint, method, payload, now, uuid_v4()});
  });
}

}  // namespace kestrova
