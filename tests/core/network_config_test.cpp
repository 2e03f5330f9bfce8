/*
 * Checks the shapes of generated ids and the reading of the network configuration row. Each
 * configuration case builds a fresh database by hand, inserts one row, and flattens either the
 * loaded fields or the error text into a single string to compare.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/errors.h"
#include "core/ids.h"
#include "core/network_config.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

TEST(Ids, Shapes) {
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID. The whole
  // string has to match, so extra characters fail too.
  std::regex id("KD-[0-9A-F]{8}"), token("KR-[0-9A-F]{4}-[0-9A-F]{4}"),
      uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(std::regex_match(generate_id(), id));
    EXPECT_TRUE(std::regex_match(generate_lan_token(), token));
    EXPECT_TRUE(std::regex_match(uuid_v4(), uuid));
  }
}

struct ConfigCase {
  const char* row;       // VALUES of row (id, mode, hub_ip, hub_port, auth_token)
  const char* expected;  // "mode|ip|port|token" or the error text
};

class LoadConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(LoadConfig, ReadsOrFails) {
  TempDir tmp;
  Db db = Db::open(tmp.path / "k.db");
  db.exec("CREATE TABLE network_config (id INTEGER PRIMARY KEY, mode TEXT NOT NULL DEFAULT 'standalone', hub_ip "
          "TEXT, hub_port INTEGER DEFAULT 7890, auth_token TEXT)");
  db.exec(std::string("INSERT INTO network_config VALUES ") + GetParam().row);
  std::string got;
  try {
    auto c = load_network_config(db);
    got = c.mode + "|" + c.hub_ip.value_or("<none>") + "|" + std::to_string(c.hub_port) + "|" + c.auth_token;
  } catch (const CmdError& e) {
    got = e.what();
  }
  EXPECT_EQ(got, GetParam().expected);
}

// A port beyond 16 bits wraps: 70000 - 65536 = 4464. One beyond 32 bits, such as 5000000000, is an
// error instead. The index in an error counts the columns read from zero, without id: mode 0,
// hub_ip 1, hub_port 2, auth_token 3. The last row has id 2 and is not found, since the row read
// is the one with id 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, LoadConfig,
    ::testing::Values(
        ConfigCase{"(1, 'spoke', '10.1.2.3', 7890, 'KR-1234-ABCD')", "spoke|10.1.2.3|7890|KR-1234-ABCD"},
        ConfigCase{"(1, 'hub', NULL, 70000, '')", "hub|<none>|4464|"},
        ConfigCase{"(1, 'hub', NULL, NULL, 't')",
                   "Failed to load network config: Invalid column type Null at index: 2, name: hub_port"},
        ConfigCase{"(1, 'hub', NULL, 5000000000, 't')",
                   "Failed to load network config: Integer 5000000000 out of range at index 2"},
        ConfigCase{"(1, 'hub', NULL, 7890, NULL)",
                   "Failed to load network config: Invalid column type Null at index: 3, name: auth_token"},
        ConfigCase{"(2, 'hub', NULL, 7890, 't')", "Failed to load network config: Query returned no rows"}));
