// The periods and limits an installation or a test sets in the environment,
// read by one parser with one range each: a value that is not a whole
// number inside its setting's range stops the start with a message naming
// the setting and the range. (A period past its range, or one that
// overflows a clock's sum, would have a loop wait no time at all.)
#pragma once

#include <cstdint>
#include <optional>

#include "core/errors.h"

namespace kestrova {

struct EnvSetting {
  const char* name;
  int64_t fallback;  // when unset
  int64_t lowest, highest;
  const char* unit;     // "seconds", "milliseconds", "connections"
  const char* highest_words;  // the largest in words, "" when the number says it
};

inline constexpr int64_t kTenYearsInSeconds = int64_t{10} * 365 * 86400;

inline constexpr EnvSetting kHubMonitorMs{"KESTROVA_HUB_MONITOR_MS", 10'000, 1, kTenYearsInSeconds * 1000,
                                          "milliseconds", "10 years"};
inline constexpr EnvSetting kLocalBackupS{"KESTROVA_LOCAL_BACKUP_S", 43'200, 1, kTenYearsInSeconds, "seconds",
                                          "10 years"};
inline constexpr EnvSetting kCloudBackupS{"KESTROVA_CLOUD_BACKUP_S", 21'600, 1, kTenYearsInSeconds, "seconds",
                                          "10 years"};
inline constexpr EnvSetting kHttpHeaderMs{"KESTROVA_HTTP_HEADER_MS", 10'000, 1, 1'000'000'000, "milliseconds",
                                          "about 11 days"};
inline constexpr EnvSetting kHttpBodyMs{"KESTROVA_HTTP_BODY_MS", 30'000, 1, 1'000'000'000, "milliseconds",
                                        "about 11 days"};
inline constexpr EnvSetting kHttpIdleMs{"KESTROVA_HTTP_IDLE_MS", 30'000, 1, 1'000'000'000, "milliseconds",
                                        "about 11 days"};
inline constexpr EnvSetting kHttpMaxConnections{"KESTROVA_HTTP_MAX_CONNECTIONS", 512, 1, 1'000'000, "connections",
                                                ""};

inline constexpr const EnvSetting* kEnvSettings[] = {&kHubMonitorMs, &kLocalBackupS, &kCloudBackupS, &kHttpHeaderMs,
                                                     &kHttpBodyMs,   &kHttpIdleMs,   &kHttpMaxConnections};

// A setting's value out of its range, in the words the start ends with.
struct SettingError : CmdError {
  using CmdError::CmdError;
};

// The value when the setting is set; none when it is not. Throws
// SettingError: "<name> must be a whole number of <unit> from <lowest> to
// <highest> (<words>), not \"<value>\"".
std::optional<int64_t> env_setting_if_set(const EnvSetting& s);
// The value, or the setting's default when unset.
int64_t env_setting(const EnvSetting& s);

// Reads every setting above: the first out of its range throws.
void check_env_settings();

}  // namespace kestrova
