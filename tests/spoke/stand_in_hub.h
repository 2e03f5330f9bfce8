// tests/spoke/stand_in_hub.py as a child process on a free loopback port,
// with the requests it saw and a control file the test rewrites to change
// the hub's answers between requests.
#pragma once

#include <signal.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_support.h"

namespace kestrova::test {

inline bool python_with_cryptography() {
  static const bool found = [] {
    Process p({"python3", "-c", "import cryptography"}, {});
    return p.wait(std::chrono::seconds(60)) == 0;
  }();
  return found;
}

class StandInHub {
 public:
  explicit StandInHub(std::vector<std::string> flags) {
    log_ = dir_.path / "requests.jsonl";
    control_ = dir_.path / "control.json";
    set_control(nlohmann::json::object());
    std::vector<std::string> args = {"python3", std::string(KESTROVA_SOURCE_DIR) + "/tests/spoke/stand_in_hub.py",
                                     "--log", log_.string(), "--control", control_.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    // Its errors (a hostile answer cut off, say) show with the test's own.
    proc_ = std::make_unique<Process>(args, std::map<std::string, std::string>{}, Process::Stderr::shown);
    std::string line = proc_->wait_for_line("port ");
    if (!line.empty()) port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }

  ~StandInHub() { stop(); }

  void stop() {
    if (proc_) {
      proc_->signal(SIGTERM);
      proc_->wait(std::chrono::seconds(60));
      proc_.reset();
    }
  }

  uint16_t port() const { return port_; }

  // Replaces the control file (see stand_in_hub.py --control).
  void set_control(const nlohmann::json& c) {
    std::string tmp = control_.string() + ".tmp";
    std::ofstream(tmp) << c.dump();
    std::filesystem::rename(tmp, control_);
  }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // The requests other than the probe's (version query and ping).
  std::vector<nlohmann::json> changes_and_pulls() const {
    std::vector<nlohmann::json> out;
    for (auto& r : requests())
      if (r["path"] != "/update/info" && r["path"] != "/sync/ping") out.push_back(r);
    return out;
  }

 private:
  TempDir dir_;
  std::filesystem::path log_, control_;
  std::unique_ptr<Process> proc_;
  uint16_t port_ = 0;
};

}  // namespace kestrova::test
