// What the benches that drive the program over HTTP share: its settings on
// a bench's data folder, and curl's sinks for an answer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

#include "support/test_support.h"

namespace kestrova::test {

// The program's environment on the data folder `data_home` (its
// XDG_DATA_HOME): a known headless key and administrator password, and no
// hub monitor pass while a bench runs.
inline std::map<std::string, std::string> desk_env(const std::filesystem::path& data_home) {
  return {{"XDG_DATA_HOME", data_home.string()},
          {"KESTROVA_HEADLESS_KEY", "bench"},
          {"KESTROVA_ADMIN_PASSWORD", kAdminPassword},
          {"KESTROVA_HUB_MONITOR_MS", "3600000"}};
}

// For CURLOPT_WRITEFUNCTION (or HEADERFUNCTION): adds the bytes to the
// size_t its data points at and drops them.
inline size_t count_bytes(char*, size_t s, size_t n, void* total) {
  *static_cast<size_t*>(total) += s * n;
  return s * n;
}

// For CURLOPT_WRITEFUNCTION: appends the bytes to the std::string its data
// points at.
inline size_t keep_bytes(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

}  // namespace kestrova::test
