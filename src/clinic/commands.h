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
// How many rows a picker's search reads in the table's order before it
// asks the search index (5000); tests set 0 to go through the index.
void set_picker_read_first_for_tests(int64_t rows);

}  // namespace kestrova
