#include "core/commands.h"

namespace kestrova {

CommandList audit_commands() { return {}; }

}  // namespace kestrova
