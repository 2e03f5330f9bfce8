// This installation's version text, and how two versions order: the hub
// probe compares it with the hub's, the shell configuration and the updater
// carry it, the updater and the installer hand-out install only newer ones.
#pragma once

#include <string>

namespace kestrova {

inline constexpr const char* kVersion = "0.1.0";

// True when `candidate` is a newer semantic version than `current`; false
// when either does not read as one.
bool version_newer(const std::string& candidate, const std::string& current);

}  // namespace kestrova
