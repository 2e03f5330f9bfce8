// The page's permission set is kept by hand, as a point of review: a command
// the dispatcher gains is refused to the page until it is listed, and a
// listed name no one answers is a hole. The two must name the same commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "shell/acl.h"
#include "shell/page_bridge.h"

namespace kestrova {
namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(CommandTable, PermissionSetNamesExactlyTheDispatcherAndShellCommands) {
  std::vector<std::string> answered;
  for (const auto& e : all_commands()) answered.push_back(e.name);
  for (const auto& name : PageBridge::shell_command_names()) answered.push_back(name);
  const auto& shell = allowed_shell_commands();

  std::vector<std::string> allowed = allowed_app_commands();
  allowed.insert(allowed.end(), shell.begin(), shell.end());

  // Sorted lists, not sets: a name listed twice on either side shows too.
  EXPECT_EQ(sorted(answered), sorted(allowed));
}

}  // namespace
}  // namespace kestrova
