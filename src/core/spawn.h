// Starts a program without a shell and without waiting for it: an argument
// vector (so no text is ever parsed as a command), stdin and stdout on
// /dev/null, none of our descriptors inherited, default signal handling,
// and the child reaped by a thread of its own so it never lingers as a
// zombie. Used to open files with the desktop's program and to start a
// verified installer.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "link/result.h"

namespace kestrova {

// argv[0] is the program: looked up in PATH when it holds no '/'. Answers
// the child's process id, or "cannot start <program>: <cause>" when it
// cannot be started.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv);

}  // namespace kestrova
