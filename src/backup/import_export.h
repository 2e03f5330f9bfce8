// The administrator's export of the whole database to a file of their
// choice, and the import that brings such a file back.
#pragma once

#include <string>

#include "core/command.h"

namespace kestrova {

CommandList import_export_commands();  // export_database, import_database

// A path as a quoted literal: backslashes and double quotes escaped with a
// backslash, control characters as escapes, between double quotes.
std::string quoted_path_text(const std::string& path);

}  // namespace kestrova
