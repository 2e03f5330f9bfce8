#include "clinic/commands.h"

namespace kestrova {

CommandList appointment_commands() { return {}; }

}  // namespace kestrova
