#include "clinic/commands.h"

namespace kestrova {

CommandList pet_commands() { return {}; }

}  // namespace kestrova
