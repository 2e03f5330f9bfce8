#include "hub/create_id.h"

#include "core/ids.h"

namespace kestrova {

std::string create_id(Db& db, const std::optional<std::string>& given, std::string_view table) {
  if (given && !given->empty()) return *given;
  // 32 random bits rarely clash, but a clash would fail the insert.
  std::string sql = "SELECT 1 FROM " + std::string(table) + " WHERE id = ?1";
  for (;;) {
    std::string id = generate_id();
    Stmt st(db, sql);
    st.bind(1, id);
    if (!st.step()) return id;
  }
}

}  // namespace kestrova
