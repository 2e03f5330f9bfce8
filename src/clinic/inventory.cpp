#include "clinic/commands.h"

namespace kestrova {

CommandList inventory_commands() { return {}; }

}  // namespace kestrova
