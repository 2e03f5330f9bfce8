// The set of commands the page may call, and the shell's own commands it is
// granted (dialogs, restart, updater). Anything else is refused before any
// back-end code runs.
#pragma once

#include <string>
#include <vector>

namespace kestrova {

// The program's 63 commands, in the order of the permission set.
const std::vector<std::string>& allowed_app_commands();
// "plugin:<component>|<command>" names of the shell that the page may call.
const std::vector<std::string>& allowed_shell_commands();

bool acl_allows(const std::string& name);

}  // namespace kestrova
