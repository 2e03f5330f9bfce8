// Network commands of the page (configuration, connection test, devices).
#pragma once

#include "core/command.h"

namespace kestrova {

CommandList network_commands();

}  // namespace kestrova
