// The stand-in cloud service (stand_in_cloud.py) as a child process on a
// free loopback port, the environment that points the program at it, and
// a keyring file of this test process's own (libsecret's file back end).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_support.h"

namespace kestrova::test {

inline const char* kCloudSecret = "svc-secret-7Qb 1";

// Before any credential-store call of this process.
inline void use_file_keyring() {
  static TempDir dir;
  setenv("SECRET_BACKEND", "file", 1);
  setenv("SECRET_FILE_TEST_PATH", (dir.path / "keyring").c_str(), 1);
  setenv("SECRET_FILE_TEST_PASSWORD", "test keyring password", 1);
}

class StandInCloud {
 public:
  StandInCloud() {
    store_ = dir_.path / "store";
    log_ = dir_.path / "requests.jsonl";
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"python3", std::string(KESTROVA_SOURCE_DIR) + "/tests/backup/stand_in_cloud.py",
                                 "--secret", kCloudSecret, "--store", store_.string(), "--log", log_.string()},
        std::map<std::string, std::string>{});
    std::string line = proc_->wait_for_line("port ");
    if (!line.empty()) port_ = std::stoi(line.substr(5));
  }

  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const fs::path& store() const { return store_; }

  // PORTAL_URL and BACKUP_API_SECRET for this process.
  void point_here() const {
    setenv("PORTAL_URL", base().c_str(), 1);
    setenv("BACKUP_API_SECRET", kCloudSecret, 1);
  }

  // Sets fault switches (see the script); {"reset": true} clears them.
  void faults(const nlohmann::json& switches) const {
    auto r = http_request("POST", base() + "/control", switches.dump());
    EXPECT_EQ(r.status, 204);
  }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Places `file` in the store as object `name`, as if uploaded.
  void put_object(const std::string& name, const fs::path& file) const {
    std::string quoted;
    for (unsigned char c : name) {
      if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
        quoted += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        quoted += hex;
      }
    }
    fs::copy_file(file, store_ / quoted, fs::copy_options::overwrite_existing);
  }

 private:
  TempDir dir_;
  fs::path store_, log_;
  std::unique_ptr<Process> proc_;
  uint16_t port_ = 0;
};

}  // namespace kestrova::test
