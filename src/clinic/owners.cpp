#include "clinic/commands.h"

namespace kestrova {

CommandList owner_commands() { return {}; }

}  // namespace kestrova
