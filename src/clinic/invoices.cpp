#include "clinic/commands.h"

namespace kestrova {

CommandList invoice_commands() { return {}; }

}  // namespace kestrova
