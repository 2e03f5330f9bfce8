// The program's console lines (what the hub monitor, the replay, the pull
// and the background threads report), one line each on standard output;
// tests capture them instead.
#pragma once

#include <functional>
#include <string>

namespace kestrova {

using ConsoleLine = std::function<void(const std::string& line)>;

// Writes the line and a line feed to standard output and flushes.
void print_console_line(const std::string& line);

}  // namespace kestrova
