#include "clinic/commands.h"

namespace kestrova {

CommandList prescription_commands() { return {}; }

}  // namespace kestrova
