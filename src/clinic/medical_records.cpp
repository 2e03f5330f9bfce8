#include "clinic/commands.h"

namespace kestrova {

CommandList medical_record_commands() { return {}; }

}  // namespace kestrova
