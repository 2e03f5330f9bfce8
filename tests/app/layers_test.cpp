// Lower subsystems never include higher ones:
// link <- core <- clinic <- hub, spoke, backup (not each other) <- shell <- app.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "support/test_support.h"

using namespace kestrova::test;

namespace {

// Reads the include lines of every .h and .cpp file under a source folder and reports those that
// reach another subsystem on the same or a higher layer. A folder's number here is its layer;
// equal numbers mark siblings that may not include each other. One test proves the scan on a small
// made-up tree, the other demands an empty result for the real one.
const std::map<std::string, int> kLayer = {{"link", 0}, {"core", 1},   {"clinic", 2}, {"hub", 3},
                                           {"spoke", 3}, {"backup", 3}, {"shell", 4},  {"app", 5}};

// "<file>:<line> includes <header>" for every include of a subsystem folder
// that the including file's own subsystem may not reach.
std::vector<std::string> upward_includes(const fs::path& src) {
  static const std::regex include(R"(^\s*#\s*include\s*["<]([A-Za-z0-9_]+)/([^">]+)[">])");
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    auto ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    fs::path rel = fs::relative(e.path(), src);
    // A file lying directly in src yields its own name here, finds no layer, and so has its every
    // subsystem include reported.
    std::string folder = rel.begin()->string();
    auto own = kLayer.find(folder);
    std::ifstream in(e.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      auto target = kLayer.find(m[1]);
      if (target == kLayer.end()) continue;  // a system or library header
      // The same folder is fine at any depth; spoke including hub is 3 against 3 and gets
      // reported.
      if (own == kLayer.end() || (m[1] != folder && target->second >= own->second))
        found.push_back(rel.string() + ":" + std::to_string(n) + " includes " + m[1].str() + "/" + m[2].str());
    }
  }
  // Directory iteration has no fixed order, so sorting makes the comparison stable.
  std::sort(found.begin(), found.end());
  return found;
}

TEST(Layers, TheCheckFindsUpwardAndSidewaysIncludes) {
  TempDir tmp;
  struct File {
    std::string path, text;
  } files[] = {
      {"core/a.cpp", "#include \"core/db.h\"\n#include \"link/envelope.h\"\n#include <boost/asio.hpp>\n"},
      {"core/b.h", "#pragma once\n  #  include \"shell/headless.h\"\n"},
      {"link/c.cpp", "#include <core/db.h>\n"},
      {"spoke/d.cpp", "#include \"clinic/owners_sql.h\"\n#include \"hub/router.h\"\n"},
      {"shell/window/e.cpp", "#include \"shell/page_bridge.h\"\n#include \"app/setup.h\"\n"},
      {"app/f.cpp", "#include \"shell/headless.h\"\n#include \"backup/local.h\"\n"},
  };
  for (const auto& f : files) {
    fs::create_directories((tmp.path / f.path).parent_path());
    std::ofstream(tmp.path / f.path) << f.text;
  }
  std::vector<std::string> want = {
      "core/b.h:2 includes shell/headless.h",
      "link/c.cpp:1 includes core/db.h",
      "shell/window/e.cpp:2 includes app/setup.h",
      "spoke/d.cpp:2 includes hub/router.h",
  };
  EXPECT_EQ(upward_includes(tmp.path), want);
}

TEST(Layers, NoSourceFileIncludesAHigherLayer) {
  // A missing src folder makes the iterator throw, so it can't pass as an empty result.
  EXPECT_EQ(upward_includes(fs::path(KESTROVA_SOURCE_DIR) / "src"), std::vector<std::string>{});
}

}  // namespace
