// A minisign key pair made by the minisign program for one test, never
// committed: signs files as a release builder would.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrova::test {

struct MinisignKeys {
  std::filesystem::path dir, pub, sec;

  // Generates the pair in `folder` (no password on the secret key).
  explicit MinisignKeys(const std::filesystem::path& folder)
      : dir(folder), pub(folder / "test.pub"), sec(folder / "test.key") {
    std::filesystem::create_directories(dir);
    run("minisign -G -W -f -p '" + pub.string() + "' -s '" + sec.string() + "'");
  }

  // Writes <file>.minisig; legacy signs the file itself instead of its hash.
  // With no `trusted` text, minisign writes its own trusted comment, which
  // names the file ("timestamp:<n>\tfile:<name>\thashed").
  bool sign(const std::filesystem::path& file, bool legacy = false, const std::string& trusted = "") const {
    return run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec.string() + "'" +
               (trusted.empty() ? "" : " -t '" + trusted + "'") + " -m '" + file.string() + "'") == 0;
  }

  std::string public_file_text() const { return read(pub); }
  // The second line of the .pub file.
  std::string key_line() const {
    std::istringstream in(public_file_text());
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    return line;
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // The paths are the test's own temp folder: no outside text reaches the shell.
  static int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
};

}  // namespace kestrova::test
