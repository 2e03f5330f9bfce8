#include "clinic/commands.h"

namespace kestrova {

CommandList queue_commands() { return {}; }

}  // namespace kestrova
