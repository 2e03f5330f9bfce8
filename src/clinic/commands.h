// The clinic data commands' entries of the dispatcher table, one list per
// resource.
#pragma once

#include "core/command.h"

namespace kestrova {

CommandList owner_commands();
CommandList pet_commands();
CommandList queue_commands();
CommandList appointment_commands();
CommandList medical_record_commands();
CommandList attachment_commands();
CommandList invoice_commands();
CommandList inventory_commands();
CommandList prescription_commands();
// The pickers' searches (find_pets, find_owners), read-only.
CommandList picker_commands();

}  // namespace kestrova
