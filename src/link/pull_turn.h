// How long a pull waits at the hub for its turn to be built, and how long a
// spoke waits for the answer's first byte: longer, so a spoke never gives
// up on a turn the hub still keeps for it, and hears the hub's 503 instead.
#pragma once

#include <chrono>

namespace kestrova {

// The hub answers a pull within this long: its snapshot, or 503.
inline constexpr std::chrono::seconds kPullTurnWait{25};
// The spoke's wait for the answer's first byte.
inline constexpr std::chrono::seconds kPullFirstByte{30};
static_assert(kPullTurnWait < kPullFirstByte);

}  // namespace kestrova
