// The wall clock, replaceable so tests can cross the session and lockout
// boundaries without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace kestrova {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint clock_now();
// Whole Unix seconds, rounded down; none when the clock reads before 1970.
std::optional<int64_t> unix_seconds();
// Unix seconds or throws CmdError("System time error").
int64_t unix_seconds_or_fail();

// Tests only: replaces the clock for this process (nullptr restores it).
// A whole process under test (a hub beside a spoke) takes its clock from
// the file named by KESTROVA_TEST_CLOCK_FILE instead: the Unix second
// written there, read afresh at every call, the system clock while the
// file holds no number.
void set_clock_for_tests(std::function<TimePoint()> fn);

}  // namespace kestrova
