// A write frame keeps nothing of the write unless the command reaches
// commit(); on a spoke the queued change is kept all the same, since the hub
// judges it on its own rows.
#include "core/write_frame.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

enum class Exit { Commit, Return, Throw };

TEST(WriteFrame, KeepsTheWriteOnlyOnCommitAndTheQueuedChangeAlways) {
  struct Case {
    const char* mode;
    Exit exit;
    int64_t audit_rows, queued;
  };
  const Case cases[] = {
      {"standalone", Exit::Commit, 1, 0}, {"standalone", Exit::Return, 0, 0}, {"standalone", Exit::Throw, 0, 0},
      {"spoke", Exit::Commit, 1, 1},      {"spoke", Exit::Return, 0, 1},      {"spoke", Exit::Throw, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " exit " + std::to_string(static_cast<int>(c.exit)));
    TestApp app;
    app.set_mode(c.mode);
    try {
      WriteFrame w(app.rt.state, "U-000001");
      w.queue("/frame", "POST", "{}");
      w.audit("frame_test", "T-1", "written");
      if (c.exit == Exit::Throw) throw std::runtime_error("refused");
      if (c.exit == Exit::Commit) w.commit();
    } catch (const std::runtime_error&) {
      EXPECT_EQ(c.exit, Exit::Throw);
    }
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_logs WHERE action = 'frame_test'"), c.audit_rows);
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM pending_changes WHERE endpoint = '/frame'"), c.queued);
  }
}

}  // namespace
