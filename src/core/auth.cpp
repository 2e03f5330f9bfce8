#include "core/commands.h"

namespace kestrova {

CommandList auth_commands() { return {}; }

}  // namespace kestrova
