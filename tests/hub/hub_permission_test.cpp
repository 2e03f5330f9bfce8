// The hub's role check on a real database file: its texts stay on the hub,
// but they tell an administrator reading the hub's log why a change failed.
#include <gtest/gtest.h>

#include "hub/hub_permission.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

TEST(HubPermission, ComparesTheStoredRoleByteForByte) {
  TempDir dir;
  Db db = Db::open(dir.path / "kestrova.db");
  db.exec("CREATE TABLE users (id TEXT PRIMARY KEY, role TEXT);"
          "INSERT INTO users VALUES ('U-A', 'admin'), ('U-V', 'vet'), ('U-C', 'Vet'), ('U-N', NULL), ('U-S', 'staff ')");
  const std::string denied = "Permission denied: User role '", failed =
      "Permission check failed: User not found or database error: ";
  struct Case {
    std::string user;
    std::optional<std::string> answer;
  } cases[] = {
      {"U-A", std::nullopt},
      {"U-V", std::nullopt},
      {"U-C", denied + "Vet' is not authorized for this action"},
      {"U-S", denied + "staff ' is not authorized for this action"},
      {"U-X", failed + "Query returned no rows"},
      {"u-a", failed + "Query returned no rows"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(check_hub_permission(db, c.user, {"admin", "vet"})), c.answer) << c.user;
  auto null_role = failure(check_hub_permission(db, "U-N", {"admin"}));
  ASSERT_TRUE(null_role);
  EXPECT_EQ(null_role->rfind(failed, 0), 0u) << *null_role;
}
