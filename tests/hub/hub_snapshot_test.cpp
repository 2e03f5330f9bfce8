// The snapshot's reals and its breaking off at tables that cannot be read whole,
// through the hub's request path in this process.
#include <gtest/gtest.h>

#include "backup/snapshot.h"  // compiled beside the hub's snapshot: their names must not clash
#include "hub/server.h"
#include "hub/snapshot.h"
#include "hub_client.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

struct Pulled {
  int status;
  std::string text;  // opened
  bool broken_off = false;  // the stream ended in a failure
};

Pulled pull(TestApp& app) {
  HubServer server({app.rt.state.db, kHubToken, app.rt.data_dir, app.rt.devices, nullptr});
  HttpRequest r{"GET", "/sync/pull", {{"content-type", "application/json"}}, seal("{}"), ""};
  HttpResponse a = server.handle(r);
  std::string body = a.body;
  bool broken = false;
  if (a.stream) {  // long answers are sealed while they are sent
    struct Collect : StreamWriter {
      std::string text;
      bool write(std::string_view c) override { return text.append(c), true; }
      bool open() const override { return true; }
    } out;
    if (a.before_stream)
      if (auto instead = a.before_stream(out)) return {instead->status, instead->body};
    try {
      a.stream(out);
    } catch (const std::exception&) {
      broken = true;
    }
    body = out.text;
  }
  return {a.status, body.empty() ? "" : open_envelope(body).value_or("<does not open>"), broken};
}

TEST(HubSnapshot, RealsInShortestFormAndNonFiniteAsNull) {
  TestApp app;
  app.lock()->exec(
      "INSERT INTO owners VALUES ('O1', 'Ann', NULL, 1); INSERT INTO pets VALUES ('P1', 'O1', 'Rex', 'dog', NULL);"
      "INSERT INTO invoices VALUES ('I1', 'P1', 1e400, 'unpaid', 1), ('I2', 'P1', 0.30000000000000004, 'paid', 2),"
      "('I3', 'P1', 1e21, 'paid', 3), ('I4', 'P1', -0.5, 'paid', 4)");
  Pulled p = pull(app);
  ASSERT_EQ(p.status, 200);
  EXPECT_NE(p.text.find(R"("total_amount":null)"), std::string::npos);
  EXPECT_NE(p.text.find(R"("total_amount":0.30000000000000004)"), std::string::npos);
  EXPECT_NE(p.text.find(R"("total_amount":1e+21)"), std::string::npos);
  EXPECT_NE(p.text.find(R"("total_amount":-0.5)"), std::string::npos);
}

// The snapshot is sent as it is read, so a table that cannot be read whole
// breaks the answer off before the envelope's tag: the spoke cannot open
// it and takes nothing.
TEST(HubSnapshot, ATableThatCannotBeReadWholeBreaksTheAnswerOff) {
  struct Case {
    const char* name;
    const char* sql;
  } cases[] = {
      {"text in an integer column", "INSERT INTO owners VALUES ('O1', 'Ann', NULL, 'yesterday')"},
      {"text that is not UTF-8", "INSERT INTO owners VALUES ('O1', CAST(x'41ff' AS TEXT), NULL, 1)"},
      {"a missing table", "DROP TABLE prescriptions"},
  };
  for (const auto& c : cases) {
    TestApp app;
    app.lock()->exec(c.sql);
    Pulled p = pull(app);
    EXPECT_TRUE(p.broken_off) << c.name;
    EXPECT_EQ(p.text, "<does not open>") << c.name;
  }
}

TEST(HubSnapshot, LongSnapshotsAreSealedWhileSent) {
  TestApp app;
  app.lock()->exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
      "INSERT INTO owners SELECT 'O' || i, 'Owner ' || i, '555', i FROM n");
  Pulled p = pull(app);
  ASSERT_EQ(p.status, 200);
  auto snapshot = nlohmann::json::parse(p.text);
  EXPECT_EQ(snapshot["owners"].size(), 30000u);
  EXPECT_EQ(snapshot["owners"][29999]["name"], "Owner 30000");
}

}  // namespace
