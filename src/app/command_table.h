#pragma once

#include "core/command.h"

namespace kestrova {

// Every command of the dispatcher table, from every subsystem.
CommandList all_commands();

}  // namespace kestrova
