#include "spoke/machine_id.h"

namespace kestrova {

std::string get_machine_id(Db& db) {
  try {
    Stmt st(db, "SELECT machine_id FROM settings LIMIT 1");
    if (st.step() && !st.is_null(0)) return st.text(0);
  } catch (const DbError&) {
    // Unreadable: derive as if none were stored.
  }
  std::string id = derive_machine_id(read_machine_guid());
  try {
    db.run("UPDATE settings SET machine_id = ?1", {id});
  } catch (const DbError&) {
    // Not stored this time; the same id is derived again next time.
  }
  return id;
}

}  // namespace kestrova
