#include "core/commands.h"

namespace kestrova {

CommandList user_commands() { return {}; }

}  // namespace kestrova
