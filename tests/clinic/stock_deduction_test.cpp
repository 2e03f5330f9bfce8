// Stock taken by medical records and prescriptions: items checked and
// deducted in order inside the record's transaction, and the whole call
// rolled back at the first item that fails.
#include <regex>

#include "clinic/clinical_fixture.h"

namespace kestrova::clinical {
namespace {

struct StockCase {
  const char* name;
  const char* command;             // create_medical_record or create_prescription
  // Kept as JSON text, so that negative, fractional and null quantities reach the command exactly
  // as written.
  const char* args;                // the command's own arguments (session added)
  // "ok" is a marker for success and is not compared with the body; any other value must equal the
  // whole error text.
  const char* answer;              // "ok", or the error text
  // A refused case always states 5 and 3 here, because a refusal must give back whatever was
  // already taken.
  int64_t stock_a, stock_b;        // after the call; both start at 5 and 3
  // Deductions come first, in the order of the items, and the row for the new record or
  // prescription comes last. Refused cases leave this empty, and the test returns before reading
  // it.
  std::vector<std::string> audit;  // "action target details", $ID = new id
};

void PrintTo(const StockCase& c, std::ostream* os) { *os << c.name; }

const char* const kRecord = "create_medical_record";
const char* const kRx = "create_prescription";
// Joins adjacent string literals, so the argument must itself be a literal holding a JSON array of
// [item id, quantity] pairs.
#define RECORD_ARGS(items) R"({"petId": "P-1", "dateAdded": 1700000000, "administeredItems": )" items "}"
// The extra text has to begin with a comma, since it directly follows the last fixed field:
// passing , "quantity": 2 gives "duration": "7", "quantity": 2 and then the closing brace. The
// duration is valid, so it cannot be the cause of a refusal.
#define RX_ARGS(extra)                                                                                                  \
  R"({"petId": "P-1", "medicationName": "Amoxil", "dosage": "1 tab", "frequency": "daily", "duration": "7")" extra \
  "}"

// In SameItemTwiceSeesFirstDeduction the first 3 units leave 5 - 3 = 2, so the second request for
// 3 fails with "available 2", and the stock returns to 5. PrescriptionQuantityNegative names an
// unknown item, yet the answer is about the quantity, so the quantity is checked before the item
// is looked up. Fractions are refused while the arguments are read, never rounded. The unknown pet
// and empty record id cases fail on a foreign key, with otherwise valid items whose stock must
// stay untouched.
const StockCase kCases[] = {
    {"TwoItemsInOrder",
     kRecord,
     RECORD_ARGS(R"([["I-A", 2], ["I-B", 3]])"),
     "ok",
     3,
     0,
     {"deduct_stock I-A Deducted 2 units of Amoxicillin for medical record",
      "deduct_stock I-B Deducted 3 units of Bandage for medical record",
      "create_medical_record $ID Created medical record for pet: P-1"}},
    {"NoItemsTouchNoStock",
     kRecord,
     RECORD_ARGS("[]"),
     "ok",
     5,
     3,
     {"create_medical_record $ID Created medical record for pet: P-1"}},
    {"QuantityEqualToStockLeavesZero",
     kRecord,
     RECORD_ARGS(R"([["I-B", 3]])"),
     "ok",
     5,
     0,
     {"deduct_stock I-B Deducted 3 units of Bandage for medical record",
      "create_medical_record $ID Created medical record for pet: P-1"}},
    {"SameItemTwiceSeesFirstDeduction",
     kRecord,
     RECORD_ARGS(R"([["I-A", 3], ["I-A", 3]])"),
     "Insufficient stock for Amoxicillin: available 2, requested 3",
     5,
     3,
     {}},
    {"MoreThanStock",
     kRecord,
     RECORD_ARGS(R"([["I-B", 4]])"),
     "Insufficient stock for Bandage: available 3, requested 4",
     5,
     3,
     {}},
    {"ZeroOnSecondItemRollsBackFirst",
     kRecord,
     RECORD_ARGS(R"([["I-A", 1], ["I-B", 0], ["I-A", 1]])"),
     "Quantity must be greater than zero",
     5,
     3,
     {}},
    {"NegativeOnSecondItemRollsBackFirst",
     kRecord,
     RECORD_ARGS(R"([["I-A", 1], ["I-B", -1]])"),
     "Quantity must be greater than zero",
     5,
     3,
     {}},
    {"UnknownSecondItemRollsBackFirst",
     kRecord,
     RECORD_ARGS(R"([["I-A", 1], ["I-X", 1]])"),
     "Inventory item not found: Query returned no rows",
     5,
     3,
     {}},
    {"UnknownPetRollsBackDeductions",
     kRecord,
     R"({"petId": "P-404", "dateAdded": 1, "administeredItems": [["I-A", 1], ["I-B", 1]]})",
     "Failed to insert medical record: FOREIGN KEY constraint failed",
     5,
     3,
     {}},
    {"PrescriptionQuantityEqualToStock",
     kRx,
     RX_ARGS(R"(, "inventoryItemId": "I-A", "quantity": 5)"),
     "ok",
     0,
     3,
     {"deduct_stock I-A Deducted 5 units of Amoxicillin for prescription",
      "create_prescription $ID Prescribed Amoxil to pet P-1"}},
    {"PrescriptionMoreThanStock",
     kRx,
     RX_ARGS(R"(, "inventoryItemId": "I-A", "quantity": 6)"),
     "Insufficient stock for Amoxicillin: available 5, requested 6",
     5,
     3,
     {}},
    {"PrescriptionItemWithoutQuantity",
     kRx,
     RX_ARGS(R"(, "inventoryItemId": "I-A", "quantity": null)"),
     "Quantity to deduct must be a whole number of at least 1 when an inventory item is linked.",
     5,
     3,
     {}},
    {"PrescriptionQuantityWithoutItem",
     kRx,
     RX_ARGS(R"(, "quantity": 2)"),
     "ok",
     5,
     3,
     {"create_prescription $ID Prescribed Amoxil to pet P-1"}},
    {"PrescriptionQuantityZero",
     kRx,
     RX_ARGS(R"(, "inventoryItemId": "I-A", "quantity": 0)"),
     "Quantity to deduct must be a whole number of at least 1 when an inventory item is linked.",
     5,
     3,
     {}},
    {"PrescriptionQuantityNegative",
     kRx,
     RX_ARGS(R"(, "inventoryItemId": "I-X", "quantity": -2)"),
     "Quantity to deduct must be a whole number of at least 1 when an inventory item is linked.",
     5,
     3,
     {}},
    {"PrescriptionQuantityFractionRefusedNotCut",
     kRx,
     RX_ARGS(R"(, "inventoryItemId": "I-A", "quantity": 2.5)"),
     "invalid args `quantity` for command `create_prescription`: invalid type: floating point `2.5`, expected i64",
     5,
     3,
     {}},
    {"RecordQuantityFractionRefusedNotCut",
     kRecord,
     RECORD_ARGS(R"([["I-A", 1], ["I-B", 1.5]])"),
     "invalid args `administeredItems` for command `create_medical_record`: invalid type: floating point `1.5`, "
     "expected i64",
     5,
     3,
     {}},
    {"PrescriptionUnknownItem",
     kRx,
     RX_ARGS(R"(, "inventoryItemId": "I-X", "quantity": 1)"),
     "Inventory item not found: Query returned no rows",
     5,
     3,
     {}},
    {"PrescriptionUnknownPetRollsBackDeduction",
     kRx,
     R"({"petId": "P-404", "medicationName": "M", "dosage": "d", "frequency": "f", "duration": "1",
         "inventoryItemId": "I-A", "quantity": 2})",
     "Failed to insert prescription: FOREIGN KEY constraint failed",
     5,
     3,
     {}},
    {"PrescriptionEmptyRecordIdRollsBackDeduction",
     kRx,
     RX_ARGS(R"(, "recordId": "", "inventoryItemId": "I-B", "quantity": 1)"),
     "Failed to insert prescription: FOREIGN KEY constraint failed",
     5,
     3,
     {}},
};

class StockDeduction : public Clinical, public ::testing::WithParamInterface<StockCase> {};

TEST_P(StockDeduction, DeductsInOrderOrLeavesEverything) {
  const StockCase& c = GetParam();
  // These amounts are the starting point for the expected stock in every case, so changing them
  // means reworking the table.
  item("I-A", "Amoxicillin", 5);
  item("I-B", "Bandage", 3);
  // Taken after the items are stored, so that a refused call can be compared with this exact
  // state.
  std::string before = snapshot();

  json args = json::parse(c.args);
  args["sessionToken"] = vet;
  Answer a = app->call(c.command, args);

  // Stock is checked before the outcome is looked at, so a wrong deduction is reported for
  // accepted and refused calls alike.
  EXPECT_EQ(stock("I-A"), c.stock_a);
  EXPECT_EQ(stock("I-B"), c.stock_b);
  if (std::string(c.answer) != "ok") {
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, c.answer);
    // Wider than the two stock checks: it also catches other traces of a half-finished call.
    EXPECT_EQ(snapshot(), before);
    return;
  }
  // Stops here on failure, because the error text in the body would not parse as a JSON id.
  ASSERT_TRUE(a.ok) << a.body;
  std::string id = json::parse(a.body).get<std::string>();
  // regex_match has to cover the whole string: "KD-" and exactly eight uppercase hexadecimal
  // digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("KD-[0-9A-F]{8}"))) << id;
  std::vector<std::string> got;
  for (const Audit& row : audit()) {
    EXPECT_EQ(row.user_id, vet_id);
    // The new id is not known in advance, so it is replaced by $ID to match the table, as in
    // "create_prescription $ID Prescribed Amoxil to pet P-1". Item ids such as I-A are kept.
    got.push_back(row.action + " " + (row.target_id == id ? "$ID" : row.target_id) + " " + row.details);
  }
  // Compares the whole list, so a missing, extra or misplaced audit row fails the test.
  EXPECT_EQ(got, c.audit);
}

// The case names become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, StockDeduction, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::clinical

namespace kestrova::clinical {
namespace {

// An audit row's failure is ignored, unless it took the whole transaction
// with it (as a full disk or an I/O error does): the statements after it
// would then each commit on their own.
class LostTransaction : public Clinical {};

TEST_F(LostTransaction, StopsTheWriteWithNothingKept) {
  item("I-A", "Amoxicillin", 5);
  item("I-B", "Bandage", 3);
  // RAISE(ROLLBACK) ends the entire transaction, where RAISE(ABORT) would undo just the failing
  // statement and leave the transaction open. R-1 is stored so that the deletion below has a row
  // to find. The trigger stays in place for all four calls.
  sql("INSERT INTO medical_records (id, pet_id, notes, date_added) VALUES ('R-1', 'P-1', NULL, 1);"
      "CREATE TRIGGER lose_txn BEFORE INSERT ON audit_logs "
      "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END");
  std::string before = snapshot();
  // The request is valid and the stock of 5 covers the 1 asked for, so the lost transaction is the
  // only thing that can stop it.
  json rx = {{"petId", "P-1"}, {"medicationName", "M"}, {"dosage", "d"}, {"frequency", "f"}, {"duration", "1"},
             {"sessionToken", vet}, {"inventoryItemId", "I-A"}, {"quantity", 1}};
  // The error is reported as a failed commit but keeps the audit insert's message, so the real
  // cause is not hidden.
  EXPECT_EQ(app->err("create_prescription", rx), "Failed to commit transaction: Failed to insert audit log: database or disk is full");
  // Two items mean more statements that could still run after the transaction is gone. Any
  // deduction made then would be permanent and would show up in the final snapshot.
  EXPECT_EQ(app->err("create_medical_record", {{"petId", "P-1"}, {"dateAdded", 1}, {"sessionToken", vet},
                                               {"administeredItems", json::array({json::array({"I-A", 1}),
                                                                                  json::array({"I-B", 1})})}}),
            "Failed to commit transaction: Failed to insert audit log: database or disk is full");
  EXPECT_EQ(app->err("create_invoice", {{"petId", "P-1"}, {"items", json::array({json::array({"a", 1})})},
                                        {"sessionToken", vet}}),
            "Failed to commit transaction: Failed to insert audit log: database or disk is full");
  // Deleting runs as admin and reports the loss with its own prefix, "Commit error", where the
  // three creations say "Failed to commit transaction".
  EXPECT_EQ(app->err("delete_medical_record", {{"sessionToken", admin}, {"id", "R-1"}}),
            "Commit error: Failed to insert audit log: database or disk is full");
  // One comparison at the end covers all four calls: no prescription, record or invoice was added,
  // no stock was taken, and R-1 is still there.
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace kestrova::clinical
