// Helpers for the owner, pet, queue and appointment tests: a set-up app
// with a session per role, direct SQL, and readers for the rows that a
// command leaves behind (audit rows, queued changes).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kestrova::test {

// The `id` members of a list answer, joined by blanks.
inline std::string ids_of(const json& list) {
  std::string out;
  for (const auto& row : list) {
    if (!out.empty()) out += ' ';
    out += row["id"].get<std::string>();
  }
  return out;
}

class FrontDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<TestApp>();
    staff_id = app->add_user("frida", "staff");
    vet_id = app->add_user("victor", "vet");
    admin = app->admin_token();
    staff = app->session_for(staff_id);
    vet = app->session_for(vet_id);
  }

  // Runs statements without parameters (fixture rows, triggers).
  void sql(const std::string& text) {
    auto l = app->lock();
    l.db().exec(text);
  }
  int64_t rows(const std::string& query) { return count(*app, query); }

  std::vector<AuditRow> audit() { return audit_rows(*app); }
  std::vector<QueuedChange> queued() { return queued_changes(*app); }

  // The arguments with the token added, as the page's wrapper sends them.
  static json with(json args, const std::string& token) {
    args["sessionToken"] = token;
    return args;
  }

  std::unique_ptr<TestApp> app;
  std::string staff_id, vet_id;
  std::string admin, staff, vet;
};

}  // namespace kestrova::test
