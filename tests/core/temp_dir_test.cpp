// The temp folder honours only an absolute TMPDIR, and private folders are
// made there for this user alone.
#include "core/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "support/test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Sets TMPDIR (or unsets it) for one scope.
class TmpdirSetting {
 public:
  explicit TmpdirSetting(const std::optional<std::string>& value) {
    // The value is copied into a string because a later setenv or unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* v = std::getenv("TMPDIR")) saved_ = v;
    if (value) setenv("TMPDIR", value->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  ~TmpdirSetting() { saved_ ? setenv("TMPDIR", saved_->c_str(), 1) : unsetenv("TMPDIR"); }

 private:
  // Stays empty if TMPDIR was unset, which the destructor tells apart from a TMPDIR set to "": the
  // first is unset again, the second put back.
  std::optional<std::string> saved_;
};

TEST(TempDir, OnlyAnAbsoluteTmpdirCounts) {
  struct Case {
    std::optional<std::string> tmpdir;
    fs::path want;
  } cases[] = {
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {"relative/tmp", "/tmp"},
      {"./tmp", "/tmp"},
      {"/var/tmp/kestrova", "/var/tmp/kestrova"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so TMPDIR is restored before the next case.
    TmpdirSetting set(c.tmpdir);
    EXPECT_EQ(temp_dir(), c.want) << c.tmpdir.value_or("(unset)");
  }
}

TEST(TempDir, PrivateFolderIsNewAndClosedToOthers) {
  test::TempDir dir;
  // The same parent and prefix twice: the second call must succeed with another name, not reuse
  // the first folder.
  auto a = make_private_folder(dir.path, "x-");
  auto b = make_private_folder(dir.path, "x-");
  ASSERT_TRUE(a && b) << a.error << b.error;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), dir.path);
  // rfind from position 0 can match only at the start, so 0 means the name begins with the prefix.
  EXPECT_EQ(a->filename().string().rfind("x-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A missing parent is not created; the call fails with the system's text for ENOENT.
  auto missing = make_private_folder(dir.path / "no-such-folder", "x-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error, "No such file or directory");
}

}  // namespace
}  // namespace kestrova
