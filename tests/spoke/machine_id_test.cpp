/*
 * Checks how a desk gets its machine id: a source text is read from the first usable file, hashed
 * and cut to a short id, which is then kept in the settings table. The first tests take the
 * derivation and the file choice alone; the rest run get_machine_id on an app database whose
 * settings row is fresh, already filled, deleted or without its table.
 */
#include "spoke/machine_id.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "support/test_support.h"

namespace kestrova {
namespace {

using test::TempDir;
using test::TestApp;

bool has_id_shape(const std::string& id) {
  if (id.size() != 9 || id[4] != '-') return false;
  for (size_t i = 0; i < id.size(); ++i)
    if (i != 4 && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  // isxdigit also accepts lowercase a to f, so this second pass is what holds the id to uppercase.
  for (char c : id)
    if (c >= 'a' && c <= 'f') return false;
  return true;
}

// Takes the app lock itself, so the tests call it only while they hold none. A missing row gives
// nullopt.
std::optional<std::string> stored_id(TestApp& app) {
  auto lock = app.lock();
  Stmt st(lock.db(), "SELECT machine_id FROM settings LIMIT 1");
  return st.step() ? st.opt_text(0) : std::nullopt;
}

// Expected values: the first eight hex digits of sha256sum of each text.
TEST(MachineId, DerivedFromTheSha256OfTheSourceText) {
  // The digits are uppercased and split four and four: 1dd68a3d becomes 1DD6-8A3D. The first
  // source is also the text read_machine_guid falls back to.
  struct Case { const char* source; const char* id; } cases[] = {
      {"UNKNOWN-MACHINE-ID", "1DD6-8A3D"},
      {"4c4c4544-0052-3410-8036-b4c04f4b4d32", "33CF-A08F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_machine_id(c.source), c.id);
    EXPECT_TRUE(has_id_shape(derive_machine_id(c.source)));
  }
}

TEST(MachineId, SourceIsTheFirstReadableFileTrimmed) {
  TempDir dir;
  auto write = [&](const char* name, const char* text) {
    std::ofstream(dir.path / name) << text;
    return dir.path / name;
  };
  // Readable but empty once trimmed, so it is passed over just like the missing file.
  auto blank = write("blank", " \n");
  auto first = write("first", "  0123abcd\n");
  auto second = write("second", "ffff\n");
  auto missing = dir.path / "missing";

  EXPECT_EQ(read_machine_guid({first, second}), "0123abcd");
  EXPECT_EQ(read_machine_guid({missing, blank, second}), "ffff");
  EXPECT_EQ(read_machine_guid({missing, blank}), "UNKNOWN-MACHINE-ID");
  EXPECT_EQ(read_machine_guid({}), "UNKNOWN-MACHINE-ID");
}

TEST(MachineId, DerivedOnceThenReadBackFromSettings) {
  TestApp app;
  ASSERT_EQ(stored_id(app), std::nullopt);
  std::string id;
  {
    // This scope releases the lock before stored_id takes it again.
    auto lock = app.lock();
    id = get_machine_id(lock.db());
  }
  EXPECT_TRUE(has_id_shape(id)) << id;
  EXPECT_EQ(id, derive_machine_id(read_machine_guid()));
  EXPECT_EQ(stored_id(app), id);
  auto lock = app.lock();
  EXPECT_EQ(get_machine_id(lock.db()), id);
}

TEST(MachineId, StoredTextIsAnsweredUnchanged) {
  TestApp app;
  // The empty text counts as stored too: it comes back as it is, and no id is derived in its
  // place.
  for (const char* stored : {"ABCD-1234", "a longer stored text", ""}) {
    auto lock = app.lock();
    lock.db().run("UPDATE settings SET machine_id = ?1", {stored});
    EXPECT_EQ(get_machine_id(lock.db()), stored);
  }
}

TEST(MachineId, WithoutASettingsRowAnIdIsStillAnswered) {
  TestApp app;
  auto lock = app.lock();
  lock.db().exec("DELETE FROM settings");
  std::string id = get_machine_id(lock.db());
  EXPECT_TRUE(has_id_shape(id)) << id;
  // With no row to keep the id in, the same answer comes from deriving it again; the count below
  // shows that no row was added.
  EXPECT_EQ(get_machine_id(lock.db()), id);
  Stmt st(lock.db(), "SELECT COUNT(*) FROM settings");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(0), 0);
}

TEST(MachineId, UnreadableSettingsStillAnswerAnId) {
  TestApp app;
  auto lock = app.lock();
  // Without the table the lookup itself fails, and that must not keep the caller from getting an
  // id.
  lock.db().exec("DROP TABLE settings");
  EXPECT_TRUE(has_id_shape(get_machine_id(lock.db())));
}

}  // namespace
}  // namespace kestrova
