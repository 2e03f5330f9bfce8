/*
 * Prints by explicit length, so zero bytes survive, flushing every line.
 */
#include "core/console.h"

#include <cstdio>

namespace kestrova {

void print_console_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace kestrova
