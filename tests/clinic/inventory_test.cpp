// Inventory: creation checks and trimming, ordering by name, stock
// adjustment with its bounds, the shared lookup, and what a spoke queues.
#include "clinic/inventory_sql.h"

#include "clinic/clinical_fixture.h"

namespace kestrova::clinical {
namespace {

// The two helpers hand back the raw answer without checking it, so the same call serves tests that
// expect success and tests that compare a refusal's text.
class Inventory : public Clinical {
 protected:
  // Takes JSON values, not C++ types, so a test can send a stock such as 2.5 that an integer
  // parameter would cut before the command saw it. The token is the admin's, so a role refusal
  // needs its own call.
  Answer create(const json& name, const json& type, const json& stock, const json& unit = "tablets") {
    return app->call("create_inventory_item",
                     {{"sessionToken", admin}, {"name", name}, {"itemType", type}, {"stock", stock}, {"unit", unit}});
  }
  Answer adjust(const std::string& id, int64_t change, const std::string& token) {
    return app->call("update_inventory_stock", {{"id", id}, {"change", change}, {"sessionToken", token}});
  }
};

TEST_F(Inventory, CreationRefusalsInTheirOrderWriteNothing) {
  struct Refused {
    json name, type, stock;
    const char* text;
  };
  // Rows with several faults pin the order of the checks: an empty name with type "bogus" and
  // stock -1 gets the name text, and an empty type with stock -1 gets the type text.
  const Refused cases[] = {
      {" \t\u3000\n", "medication", 1, "Item name cannot be empty."},
      {"", "bogus", -1, "Item name cannot be empty."},
      {"Aspirin", "Medication", 1, "Invalid item type. Must be medication, vaccine, or supply."},
      {"Aspirin", "medication ", 1, "Invalid item type. Must be medication, vaccine, or supply."},
      {"Aspirin", "", -1, "Invalid item type. Must be medication, vaccine, or supply."},
      {"Aspirin", "supply", -1, "Initial stock cannot be negative."},
  };
  std::string before = snapshot();
  for (const auto& c : cases) {
    Answer a = create(c.name, c.type, c.stock);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, c.text) << c.name;
  }
  // The arguments are valid apart from the token, so the role alone causes this refusal.
  Answer staff_try =
      app->call("create_inventory_item",
                {{"sessionToken", staff}, {"name", "A"}, {"itemType", "vaccine"}, {"stock", 1}, {"unit", "vials"}});
  EXPECT_EQ(staff_try.body, "Permission denied: User role 'staff' is not authorized for this action");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Inventory, CreatesTrimmedAndListsByNameCapitalsFirst) {
  // The no-break space in front must be trimmed like a plain blank, and a starting stock of 0 is
  // accepted.
  Answer a = create("\u00a0 Zinc paste ", "supply", 0, "  tubes ");
  ASSERT_TRUE(a.ok) << a.body;
  std::string zinc = json::parse(a.body).get<std::string>();
  Answer b = create("aspirin", "medication", 40, "tablets");
  ASSERT_TRUE(b.ok) << b.body;
  // Unlike the name, a unit of blanks only is accepted and is stored as an empty string.
  ASSERT_TRUE(create("Rabies", "vaccine", 3, "   ").ok);

  json list = app->ok("get_inventory", {{"sessionToken", staff}});
  ASSERT_EQ(list.size(), 3u);
  // Names sort by character code, R before Z before a; an order that ignored case would put
  // aspirin first.
  EXPECT_EQ(list[0]["name"], "Rabies");
  EXPECT_EQ(list[0]["unit"], "");
  // Comparing the dumped text also fixes the order of the members, which comparing them one by one
  // would not.
  EXPECT_EQ(list[1].dump(),
            R"({"id":")" + zinc + R"(","name":"Zinc paste","item_type":"supply","stock":0,"unit":"tubes"})");
  EXPECT_EQ(list[2]["name"], "aspirin");
  // The audit text keeps the name as it was sent, not as stored, hence the no-break space and the
  // two blanks before the bracket.
  EXPECT_EQ(audit()[0],
            (Audit{"U-000001", "create_inventory_item", zinc, "Created item: \u00a0 Zinc paste  (supply)"}));

  // A creation is local only: nothing is queued even on a spoke.
  app->set_mode("spoke");
  ASSERT_TRUE(create("Gauze", "supply", 1).ok);
  EXPECT_TRUE(queued().empty());

  size_t audit_rows = audit().size();
  // Trimming turns this into the stored "Zinc paste", so the unique constraint refuses it, and the
  // failed insert must leave no audit row.
  Answer dup = create(" Zinc paste", "supply", 1);
  EXPECT_EQ(dup.body, "Failed to create inventory item: UNIQUE constraint failed: inventory.name");
  EXPECT_EQ(audit().size(), audit_rows);
}

TEST_F(Inventory, AdjustsWithinBoundsAndAuditsTheChange) {
  item("I-A", "Amoxicillin", 5);
  // Zero is the lowest stock allowed: 5 - 5 passes here, while -6 on the same stock is refused in
  // the next test.
  EXPECT_TRUE(adjust("I-A", -5, vet).ok);
  EXPECT_EQ(stock("I-A"), 0);
  // A change of 0 is not skipped; it succeeds and leaves an audit row of its own.
  EXPECT_TRUE(adjust("I-A", 0, admin).ok);
  EXPECT_TRUE(adjust("I-A", 12, vet).ok);
  EXPECT_EQ(stock("I-A"), 12);
  std::vector<Audit> expected = {
      {vet_id, "update_inventory", "I-A", "Adjusted stock of Amoxicillin by -5 (from 5 to 0)"},
      {"U-000001", "update_inventory", "I-A", "Adjusted stock of Amoxicillin by 0 (from 0 to 0)"},
      {vet_id, "update_inventory", "I-A", "Adjusted stock of Amoxicillin by 12 (from 0 to 12)"},
  };
  EXPECT_EQ(audit(), expected);
}

TEST_F(Inventory, AdjustmentRefusalsWriteAndQueueNothing) {
  item("I-A", "Amoxicillin", 5);
  // One below the largest 64-bit value, so a change of 1 still fits and 2 would overflow.
  item("I-BIG", "Saline", INT64_MAX - 1);
  app->set_mode("spoke");
  struct Refused {
    const char* id;
    int64_t change;
    const char* text;
  };
  // 5 + INT64_MIN is still a valid 64-bit number, only negative, so it gets the negative text; the
  // overflow text belongs to sums above INT64_MAX.
  const Refused cases[] = {
      {"I-A", -6, "Stock cannot be negative"},
      {"I-A", INT64_MIN, "Stock cannot be negative"},
      {"I-BIG", 2, "Stock change is too large"},
      {"I-BIG", INT64_MAX, "Stock change is too large"},
      {"I-none", 1, "Inventory item not found: Query returned no rows"},
  };
  std::string before = snapshot();
  for (const auto& c : cases) {
    Answer a = adjust(c.id, c.change, vet);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, c.text) << c.id << " " << c.change;
  }
  EXPECT_EQ(adjust("I-A", 1, staff).body, "Permission denied: User role 'staff' is not authorized for this action");
  EXPECT_EQ(snapshot(), before);

  // The accepted edge comes after the snapshot comparison because it does change the row.
  EXPECT_TRUE(adjust("I-BIG", 1, vet).ok);
  EXPECT_EQ(stock("I-BIG"), INT64_MAX);
}

TEST_F(Inventory, FractionsAreRefusedNeverCut) {
  item("I-A", "Amoxicillin", 86);
  std::string before = snapshot();
  // If the fraction were cut to 2, the stock would become 88 and both checks at the end would
  // fail.
  Answer change = app->call("update_inventory_stock", {{"id", "I-A"}, {"change", 2.5}, {"sessionToken", vet}});
  EXPECT_EQ(change.body,
            "invalid args `change` for command `update_inventory_stock`: invalid type: floating point `2.5`, expected i64");
  EXPECT_EQ(create("Aspirin", "medication", 2.5).body,
            "invalid args `stock` for command `create_inventory_item`: invalid type: floating point `2.5`, expected i64");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(stock("I-A"), 86);
}

TEST_F(Inventory, SpokeQueuesTheDeltaAndStoresTheNewStock) {
  item("I-A", "Amoxicillin", 5);
  // The slash in this id must reach the queued path as %2F, or it would split the id into two path
  // segments.
  sql("INSERT INTO inventory (id, name, item_type, stock, unit) VALUES ('I/B', 'Bandage', 'supply', 1, 'rolls')");
  app->set_mode("spoke");
  EXPECT_TRUE(adjust("I-A", -3, vet).ok);
  EXPECT_TRUE(adjust("I/B", 4, admin).ok);
  EXPECT_EQ(stock("I-A"), 2);
  // The queue carries the change, not the result: the stock went from 5 to 2, but the entry says
  // -3. The user id is that of the session that made the call.
  std::vector<Queued> expected = {
      {"/inventory/I-A", "PATCH", R"({"change":-3,"user_id":")" + vet_id + R"("})"},
      {"/inventory/I%2FB", "PATCH", R"({"change":4,"user_id":"U-000001"})"},
  };
  EXPECT_EQ(queued(), expected);

  // From here on every insert into the queue aborts. The snapshot covers stock, audit and queue,
  // so an adjustment that cannot be queued must undo its other writes too.
  break_queue();
  std::string before = snapshot();
  EXPECT_EQ(adjust("I-A", 1, vet).body, "Failed to queue pending change: queue is full");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Inventory, LookupAnswersNameAndStockOrTheNoRowText) {
  item("I-A", "Amoxicillin", 7);
  // SQLite keeps 1.5 as a real even in an integer column, which gives the lookup a stock it must
  // refuse rather than round.
  sql("INSERT INTO inventory (id, name, item_type, stock, unit) VALUES ('I-R', 'Odd', 'supply', 1.5, 'x')");
  auto l = app->lock();
  ItemNameAndStock got = get_inventory_name_and_stock(l.db(), "I-A");
  EXPECT_EQ(got.name, "Amoxicillin");
  EXPECT_EQ(got.stock, 7);
  // The lookup throws the bare text; the adjustment command's answer for an unknown id shows it
  // after "Inventory item not found: ".
  try {
    get_inventory_name_and_stock(l.db(), "I-none");
    ADD_FAILURE() << "no error";
  } catch (const DbError& e) {
    EXPECT_STREQ(e.what(), "Query returned no rows");
  }
  EXPECT_THROW(get_inventory_name_and_stock(l.db(), "I-R"), DbError);
}

TEST_F(Inventory, ListReadFailureAnswersNoRows) {
  item("I-A", "Amoxicillin", 7);
  // One unreadable row fails the whole list, although I-A is fine. The index in the message counts
  // from 0, so stock, the fourth column, is 3.
  sql("INSERT INTO inventory (id, name, item_type, stock, unit) VALUES ('I-R', 'Odd', 'supply', 'many', 'x')");
  EXPECT_EQ(app->err("get_inventory", {{"sessionToken", vet}}),
            "Failed to parse row: Invalid column type Text at index: 3, name: stock");
}

}  // namespace
}  // namespace kestrova::clinical
