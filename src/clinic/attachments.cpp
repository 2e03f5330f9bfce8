#include "clinic/commands.h"

namespace kestrova {

CommandList attachment_commands() { return {}; }

}  // namespace kestrova
