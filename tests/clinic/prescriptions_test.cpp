// Prescriptions: the stored row, the list's pet filter, search and paging,
// the numbers a prescription must hold, and what a spoke queues (refused
// ones included).
#include "clinic/clinical_fixture.h"

namespace kestrova::clinical {
namespace {

// Creation goes through the vet's session and listing through the staff session, so the tests
// built on these helpers also show that staff may read prescriptions they cannot write.
class Prescriptions : public Clinical {
 protected:
  // Reads the fixture's vet at call time, so a test that replaces the session must do so before
  // calling this. The duration is text, "5", not a JSON number.
  json args(const std::string& pet, const std::string& medication) {
    return {{"petId", pet},       {"medicationName", medication}, {"dosage", "1 tab"},
            {"frequency", "bid"}, {"duration", "5"},              {"sessionToken", vet}};
  }
  std::string create(const json& a) { return app->ok("create_prescription", a).get<std::string>(); }
  // A bare {} argument arrives as a null json rather than an empty object, and update() throws on
  // null, hence the is_object check. Ids come back in the order the command lists them, which lets
  // callers compare order as well as content.
  std::vector<std::string> ids(const json& extra) {
    json a = {{"sessionToken", staff}};
    if (extra.is_object()) a.update(extra);
    std::vector<std::string> out;
    for (const auto& r : app->ok("get_prescriptions", a)) out.push_back(r["id"].get<std::string>());
    return out;
  }
};

TEST_F(Prescriptions, StoresTheRowWithTheCurrentTime) {
  struct FixedClock {
    // Setting the clock in a constructor and clearing it in the destructor restores real time even
    // when the ASSERT below returns early. Otherwise the fixed time would leak into later tests.
    FixedClock() {
      set_clock_for_tests([] { return TimePoint(std::chrono::seconds(1700000123)); });
    }
    ~FixedClock() { set_clock_for_tests(nullptr); }
  } clock;
  vet = app->session_for(vet_id);  // sessions are timed by the same clock
  staff = app->session_for(staff_id);
  // The linked record has to exist first, since record_id is a foreign key and the create call
  // would be refused without it.
  sql("INSERT INTO medical_records (id, pet_id, notes, date_added) VALUES ('R-1', 'P-1', NULL, 1)");
  // The empty medication name is deliberate: it is accepted and stored as it is.
  json a = args("P-1", "");
  a["recordId"] = "R-1";
  a["instructions"] = "with food";
  std::string id = create(a);
  json rows = app->ok("get_prescriptions", {{"sessionToken", vet}});
  ASSERT_EQ(rows.size(), 1u);
  // Comparing the dumped text fixes the order of the fields and their JSON types, not just their
  // values. created_at is the fixed clock's second count, 1700000123.
  EXPECT_EQ(rows[0].dump(), R"({"id":")" + id +
                                R"(","pet_id":"P-1","pet_name":"Rex","record_id":"R-1","medication_name":"",)"
                                R"("dosage":"1 tab","frequency":"bid","duration":"5","instructions":"with food",)"
                                R"("created_at":1700000123})");
  EXPECT_EQ(app->err("create_prescription",
                     [&] {
                       json s = args("P-1", "M");
                       s["sessionToken"] = staff;
                       return s;
                     }()),
            "Permission denied: User role 'staff' is not authorized for this action");
}

TEST_F(Prescriptions, ListFiltersByPetAndSearchesMedicationOrPetName) {
  std::string a = create(args("P-1", "Amoxicillin"));
  std::string b = create(args("P-2", "Meloxicam"));
  std::string c = create(args("P-1", "Prednisone"));
  // Foreign keys are off just long enough to store a row whose pet does not exist. They go back on
  // at once so that the rest of the test runs under the usual constraints.
  sql("PRAGMA foreign_keys = OFF;"
      "INSERT INTO prescriptions (id, pet_id, record_id, medication_name, dosage, frequency, duration, instructions, "
      "created_at) VALUES ('RX-X', 'P-gone', NULL, 'Tramadol', 'd', 'f', 't', NULL, 1);"
      "PRAGMA foreign_keys = ON;");
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({}), (V{a, b, c, "RX-X"}));
  // Empty strings count as no filter, so the result is the same as with no arguments.
  EXPECT_EQ(ids({{"petId", ""}, {"search", ""}}), (V{a, b, c, "RX-X"}));
  EXPECT_EQ(ids({{"petId", "P-1"}}), (V{a, c}));
  // Meloxicam does not contain "tom", so this match can only come from the name of P-2, compared
  // without regard to case.
  EXPECT_EQ(ids({{"search", "TOM"}}), (V{b}));
  EXPECT_EQ(ids({{"search", "icam"}}), (V{b}));
  EXPECT_EQ(ids({{"petId", "P-1"}, {"search", "rex"}}), (V{a, c}));
  EXPECT_EQ(ids({{"petId", "P-1"}, {"search", "pred"}}), (V{c}));
  EXPECT_EQ(ids({{"petId", "P-2"}, {"search", "pred"}}), V{});
  // The "x" matches both of the pet's rows, a through Amoxicillin and c through Rex, so the limit
  // of 1 is what leaves c out.
  EXPECT_EQ(ids({{"petId", "P-1"}, {"search", "x"}, {"limit", 1}, {"offset", 0}}), (V{a}));
  // An offset works without a limit: of a and c, the first is skipped.
  EXPECT_EQ(ids({{"petId", "P-1"}, {"offset", 1}}), (V{c}));
  // A limit of 0 means no rows, not "no limit".
  EXPECT_EQ(ids({{"limit", 0}}), V{});
  EXPECT_EQ(ids({{"search", "tramadol"}}), (V{"RX-X"}));

  // A row whose pet is missing is still listed, under a placeholder name, and its absent link and
  // instructions come back as null.
  json orphan = app->ok("get_prescriptions", {{"sessionToken", vet}, {"petId", "P-gone"}});
  ASSERT_EQ(orphan.size(), 1u);
  EXPECT_EQ(orphan[0]["pet_name"], "Unknown");
  EXPECT_EQ(orphan[0]["record_id"], json(nullptr));
  EXPECT_EQ(orphan[0]["instructions"], json(nullptr));
}

// A duration is whole days, at least 1; a linked item takes a quantity of
// at least 1. A refusal writes nothing, and on a spoke queues nothing
// either (the hub would refuse the same).
TEST_F(Prescriptions, NumbersAreWholeAndAtLeastOne) {
  item("I-A", "Amoxicillin", 5);
  const std::string duration = "Duration must be a whole number of days, at least 1.";
  const std::string quantity = "Quantity to deduct must be a whole number of at least 1 when an inventory item is linked.";
  struct Case {
    json extra;
    std::string answer;  // "" when written
    // Cases share one stock level within a mode, so this is a running value: 5 until the case that
    // takes 1, then 4 for the case after it. Reordering the cases changes these numbers.
    int64_t stock_after;
  } cases[] = {
      {{{"duration", "0"}}, duration, 5},
      {{{"duration", "-2"}}, duration, 5},
      {{{"duration", "3.5"}}, duration, 5},
      {{{"duration", ""}}, duration, 5},
      {{{"duration", " 7"}}, duration, 5},
      {{{"duration", "7 days"}}, duration, 5},
      {{{"duration", "+7"}}, duration, 5},
      {{{"inventoryItemId", "I-A"}, {"quantity", -5}}, quantity, 5},
      {{{"inventoryItemId", "I-A"}, {"quantity", 0}}, quantity, 5},
      {{{"inventoryItemId", "I-A"}}, quantity, 5},
      {{{"quantity", -5}}, "", 5},  // no item: nothing to deduct
      {{{"duration", "1"}, {"inventoryItemId", "I-A"}, {"quantity", 1}}, "", 4},
      {{{"duration", "030"}}, "", 4},
  };
  for (const char* mode : {"standalone", "spoke"}) {
    app->set_mode(mode);
    // The previous mode ended at 4, so the stock is put back to 5 before the same cases run again.
    sql("UPDATE inventory SET stock = 5");
    for (const auto& c : cases) {
      json a = args("P-1", "Amoxicillin");
      // The case's fields replace the defaults, such as the valid duration "5", so one field at a
      // time is wrong.
      a.update(c.extra);
      std::string before = snapshot();
      Answer got = app->call("create_prescription", a);
      if (c.answer.empty()) {
        EXPECT_TRUE(got.ok) << mode << " " << c.extra << ": " << got.body;
      } else {
        EXPECT_EQ(got.body, c.answer) << mode << " " << c.extra;
        EXPECT_EQ(snapshot(), before) << mode << " " << c.extra;
      }
      EXPECT_EQ(stock("I-A"), c.stock_after) << mode << " " << c.extra;
    }
  }
  // One row per mode, stored as "030": the text is checked as a number but kept as typed.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM prescriptions WHERE duration = '030'"), 2);
  EXPECT_EQ(queued().size(), 3u);  // the spoke's three written ones
}

TEST_F(Prescriptions, SpokeQueuesEveryArgumentAsReceived) {
  item("I-A", "Amoxicillin", 5);
  app->set_mode("spoke");
  json a = args("P-1", "Amoxicillin");
  a["inventoryItemId"] = "I-A";
  a["quantity"] = 2;
  std::string linked = create(a);
  std::string plain = create(args("P-2", "Ear drops"));
  // The first call left 5 - 2 = 3 in stock, so 9 cannot be met. The call is refused locally, yet
  // its change stays queued as the third entry, unlike a bad duration or quantity, which is
  // refused before anything is queued.
  a["quantity"] = 9;
  EXPECT_EQ(app->err("create_prescription", a), "Insufficient stock for Amoxicillin: available 3, requested 9");

  auto q = queued();
  ASSERT_EQ(q.size(), 3u);
  // The payload carries the id given to the local row and the acting vet's id. Arguments that were
  // not sent appear as explicit nulls.
  EXPECT_EQ(q[0], (Queued{"/prescriptions", "POST",
                          R"({"id":")" + linked +
                              R"(","pet_id":"P-1","record_id":null,"medication_name":"Amoxicillin","dosage":"1 tab",)"
                              R"("frequency":"bid","duration":"5","instructions":null,"user_id":")" +
                              vet_id + R"(","inventory_item_id":"I-A","quantity":2})"}));
  EXPECT_EQ(q[1].payload, R"({"id":")" + plain +
                              R"(","pet_id":"P-2","record_id":null,"medication_name":"Ear drops","dosage":"1 tab",)"
                              R"("frequency":"bid","duration":"5","instructions":null,"user_id":")" +
                              vet_id + R"(","inventory_item_id":null,"quantity":null})");
  EXPECT_EQ(q[2].endpoint, "/prescriptions");
  EXPECT_EQ(stock("I-A"), 3);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM prescriptions"), 2);

  break_queue();
  std::string before = snapshot();
  // A quantity of 1 fits the 3 left in stock, which leaves the broken queue as the sole reason for
  // the refusal. Nothing may then be written locally either.
  a["quantity"] = 1;
  EXPECT_EQ(app->err("create_prescription", a), "Failed to queue pending change: queue is full");
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace kestrova::clinical
