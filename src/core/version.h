// This installation's version text: the hub probe compares it with the
// hub's, the shell configuration and the updater carry it.
#pragma once

namespace kestrova {

inline constexpr const char* kVersion = "0.1.0";

}  // namespace kestrova
