// Whole writes to a file descriptor: write(2) may take less than it is
// given, and a signal may interrupt it.
#pragma once

#include <cstddef>

namespace kestrova {

// True when all `n` bytes were written; else errno says why.
bool write_all(int fd, const void* data, size_t n);

}  // namespace kestrova
