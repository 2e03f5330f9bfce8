/*
 * Turns environment text into bounded whole numbers. Every read goes through env_setting_if_set,
 * so an unset variable gives none or the fallback, while one set to a bad value throws.
 */
#include "core/env_settings.h"

#include <cstdlib>
#include <string>

namespace kestrova {

namespace {

// Decimal digits only (no sign, blank or fraction), within `highest`.
std::optional<int64_t> whole_number(const char* text, int64_t highest) {
  // Set but empty is refused, not treated as unset.
  if (!*text) return std::nullopt;
  int64_t n = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    int digit = *p - '0';
    // With highest 100 and n at 10, a next digit 0 passes (10 > 10 is false) and 1 fails (10 > 9).
    if (n > (highest - digit) / 10) return std::nullopt;  // past the range, long before int64's end
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

std::optional<int64_t> env_setting_if_set(const EnvSetting& s) {
  const char* text = std::getenv(s.name);
  if (!text) return std::nullopt;
  auto n = whole_number(text, s.highest);
  // whole_number bounds only the top, so the lowest is checked here.
  if (!n || *n < s.lowest) {
    std::string range = std::to_string(s.lowest) + " to " + std::to_string(s.highest);
    if (*s.highest_words) range += std::string(" (") + s.highest_words + ")";
    throw SettingError(std::string(s.name) + " must be a whole number of " + s.unit + " from " + range + ", not \"" +
                       text + "\"");
  }
  return n;
}

int64_t env_setting(const EnvSetting& s) { return env_setting_if_set(s).value_or(s.fallback); }

void check_env_settings() {
  for (const EnvSetting* s : kEnvSettings) env_setting_if_set(*s);
}

}  // namespace kestrova
