/*
 * Answers the stored id when there is one, else derives it afresh and tries to save it.
 */
#include "spoke/machine_id.h"

#include <optional>

#include "core/errors.h"

namespace kestrova {

std::string get_machine_id(Db& db) {
  std::optional<std::string> stored;
  ignore_failure<DbError>("unreadable: derived as if none were stored", [&] {
    Stmt st(db, "SELECT machine_id FROM settings LIMIT 1");
    if (st.step() && !st.is_null(0)) stored = st.text(0);
  });
  if (stored) return *stored;
  std::string id = derive_machine_id(read_machine_guid());
  // Without a settings row this UPDATE matches nothing and still succeeds, so the next call
  // derives again.
  ignore_failure<DbError>("not stored this time: the same id is derived again next time",
                          [&] { db.run("UPDATE settings SET machine_id = ?1", {id}); });
  return id;
}

}  // namespace kestrova
