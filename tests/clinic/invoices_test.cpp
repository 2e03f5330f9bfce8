// Invoices: totals summed in list order, item ids, refusals that leave the
// database untouched, the list with its search and count, payment, and what
// a spoke queues.
#include "clinic/clinical_fixture.h"

namespace kestrova::clinical {
namespace {

// Builds the `items` argument as [[description, amount], ...], adding one pair at a time to an
// explicit array. Given as one braced list of string-and-value pairs, the JSON library would make
// it an object. Amounts pass through double, so a 12 written in a test is sent as 12.0, and an
// empty list gives [] rather than null.
json items_of(std::initializer_list<std::pair<const char*, double>> list) {
  json out = json::array();
  for (auto& [d, amount] : list) out.push_back(json::array({d, amount}));
  return out;
}

class Invoices : public Clinical {
 protected:
  std::string create(const json& items, const std::string& pet = "P-1") {
    return app->ok("create_invoice", {{"petId", pet}, {"items", items}, {"sessionToken", staff}}).get<std::string>();
  }
  // Reads the stored column instead of an answer, so tests compare the double itself. The lock is
  // declared before the statement and so outlives it.
  double total_of(const std::string& id) {
    auto l = app->lock();
    Stmt st(l.db(), "SELECT total_amount FROM invoices WHERE id = ?1");
    st.bind(1, id);
    // EXPECT, not ASSERT: a fatal assertion only compiles in a function that returns void.
    EXPECT_TRUE(st.step());
    return st.real(0);
  }
};

// `total` is the exact double to be stored; `audit_amount` is the same sum as the audit row words
// it, with two decimals.
struct TotalCase {
  const char* name;
  json items;
  double total;
  const char* audit_amount;
};
// GoogleTest finds this by overload and prints the case name where it would otherwise print the
// bytes of the struct.
void PrintTo(const TotalCase& c, std::ostream* os) { *os << c.name; }

class InvoiceTotals : public Invoices, public ::testing::WithParamInterface<TotalCase> {};

TEST_P(InvoiceTotals, SumsInListOrderAndRoundsOnlyTheAuditText) {
  const TotalCase& c = GetParam();
  std::string id = create(c.items);
  // Exact equality on purpose: 0.1 + 0.2 must be stored as 0.30000000000000004, so rounding the
  // sum to cents before storing would fail here.
  EXPECT_EQ(total_of(id), c.total);
  EXPECT_EQ(audit().back(), (Audit{staff_id, "create_invoice", id,
                                   std::string("Created invoice of total $") + c.audit_amount + " for pet P-1"}));
}

// 0.125 and 0.375 are exact in binary, so both are true ties at two decimals and go to the even
// digit: 0.12 and 0.38. The lambda turns each case's name into the test name, which must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvoiceTotals,
    ::testing::Values(TotalCase{"Empty", json::array(), 0.0, "0.00"},
                      TotalCase{"FloatingPointSum", items_of({{"a", 0.1}, {"b", 0.2}}), 0.30000000000000004, "0.30"},
                      TotalCase{"HalfCent", items_of({{"a", 12.5}}), 12.5, "12.50"},
                      TotalCase{"ExactHalfGoesToEven", items_of({{"a", 0.125}}), 0.125, "0.12"},
                      TotalCase{"ExactHalfUp", items_of({{"a", 0.375}}), 0.375, "0.38"},
                      TotalCase{"ZeroAmountAccepted", items_of({{"a", 0}, {"b", 7}}), 7.0, "7.00"},
                      TotalCase{"NoThousandsSeparator", items_of({{"a", 1234567.891}}), 1234567.891, "1234567.89"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Invoices, ItemIdsCountFromOneWithTwoDigitsAtLeast) {
  json items = json::array();
  // Amounts go in as integers here and must still come back as reals, 1.0 for the first.
  for (int i = 1; i <= 100; ++i) items.push_back(json::array({"item " + std::to_string(i), i}));
  std::string id = create(items);
  json got = app->ok("get_invoice_items", {{"invoiceId", id}, {"sessionToken", vet}});
  ASSERT_EQ(got.size(), 100u);
  // Comparing the dumped text also fixes the member order and the number form, which comparing
  // JSON values would let pass.
  EXPECT_EQ(got[0].dump(),
            R"({"id":")" + id + R"(-I01","invoice_id":")" + id + R"(","description":"item 1","amount":1.0})");
  EXPECT_EQ(got[9]["id"], id + "-I10");
  // Two digits are a minimum, not a width: -I01, -I10, -I100. Ordered by id text, -I100 would
  // follow -I10 and stand at index 10, so this also shows that items list in the order given.
  EXPECT_EQ(got[99]["id"], id + "-I100");
  EXPECT_EQ(total_of(id), 5050.0);
  // An unknown invoice id answers an empty list, not an error.
  EXPECT_EQ(app->ok("get_invoice_items", {{"invoiceId", "nope"}, {"sessionToken", vet}}), json::array());
}

TEST_F(Invoices, RefusedInvoicesLeaveTheDatabaseAsItWas) {
  struct Refused {
    json items;
    const char* text;
  };
  // The first case fails on its third item, after two good ones. In the second each amount is
  // finite but the sum overflows to infinity. The third would overflow too, yet answers with the
  // negative amount, so that check comes before the one on the total.
  const Refused cases[] = {
      {items_of({{"a", 1}, {"b", 2}, {"c", -0.01}}), "Item amount cannot be negative"},
      {items_of({{"a", 1e308}, {"b", 1e308}}), "Invoice total must be a finite number"},
      {items_of({{"a", -1e308}, {"b", -1e308}}), "Item amount cannot be negative"},
  };
  std::string before = snapshot();
  for (const auto& c : cases) {
    EXPECT_EQ(app->err("create_invoice", {{"petId", "P-1"}, {"items", c.items}, {"sessionToken", vet}}), c.text);
    EXPECT_EQ(snapshot(), before);
  }
  // The missing pet is caught by the database's foreign key at the insert, and the message passes
  // its error on.
  EXPECT_EQ(app->err("create_invoice", {{"petId", "P-404"}, {"items", items_of({{"a", 1}})}, {"sessionToken", vet}}),
            "Failed to insert invoice: FOREIGN KEY constraint failed");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Invoices, ListsWithPetNameSearchAndCount) {
  std::string rex = create(items_of({{"exam", 12}}), "P-1");
  std::string tom = create(items_of({{"exam", 30.5}}), "P-2");
  // Foreign keys are off just long enough to store an invoice whose pet does not exist.
  sql("PRAGMA foreign_keys = OFF;"
      "INSERT INTO invoices (id, pet_id, total_amount, status, created_at) VALUES ('INV-X', 'P-gone', 1, 'unpaid', 5);"
      "PRAGMA foreign_keys = ON;");

  json all = app->ok("get_invoices", {{"sessionToken", staff}});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["id"], rex);
  EXPECT_EQ(all[0]["pet_name"], "Rex");
  // Compared as text because 12 and 12.0 are equal as JSON numbers.
  EXPECT_EQ(all[0]["total_amount"].dump(), "12.0");
  EXPECT_EQ(all[0]["status"], "unpaid");
  EXPECT_EQ(
      all[2].dump(),
      R"({"id":"INV-X","pet_id":"P-gone","pet_name":"Unknown","total_amount":1.0,"status":"unpaid","created_at":5})");

  auto ids = [&](const json& search) {
    std::vector<std::string> out;
    for (const auto& r : app->ok("get_invoices", {{"sessionToken", vet}, {"search", search}}))
      out.push_back(r["id"].get<std::string>());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids("tom"), (V{tom}));
  EXPECT_EQ(ids("inv-x"), (V{"INV-X"}));
  // Without its first three characters the id still matches, so the search finds text anywhere in
  // it.
  EXPECT_EQ(ids(tom.substr(3)), (V{tom}));
  // "Unknown" is filled in for the answer and is not searched, so INV-X is not found by it.
  EXPECT_EQ(ids("Unknown"), V{});
  EXPECT_EQ(app->ok("get_invoices", {{"sessionToken", vet}, {"limit", 1}, {"offset", 1}})[0]["id"], tom);

  EXPECT_EQ(app->ok("get_invoices_count", {{"sessionToken", vet}}), json(3));
  // An empty search counts everything, as no search does.
  EXPECT_EQ(app->ok("get_invoices_count", {{"sessionToken", vet}, {"search", ""}}), json(3));
  EXPECT_EQ(app->ok("get_invoices_count", {{"sessionToken", vet}, {"search", "REX"}}), json(1));

  // The count never fails once the role check passed; the list does.
  sql("ALTER TABLE invoices RENAME TO invoices_moved");
  EXPECT_EQ(app->ok("get_invoices_count", {{"sessionToken", vet}}), json(0));
  EXPECT_EQ(app->err("get_invoices", {{"sessionToken", vet}}), "Failed to prepare query: no such table: invoices");
  // The table is still missing here, yet the session error is the answer, so that check runs
  // before the query.
  EXPECT_EQ(app->err("get_invoices_count", {{"sessionToken", "expired"}}), "Invalid or expired session");
}

TEST_F(Invoices, PayingMarksPaidEveryTimeAndRefusesVets) {
  std::string id = create(items_of({{"exam", 10}}));
  EXPECT_EQ(app->ok("pay_invoice", {{"invoiceId", id}, {"sessionToken", staff}}), json(nullptr));
  // Paying a paid invoice again succeeds and writes its own audit row.
  EXPECT_EQ(app->ok("pay_invoice", {{"invoiceId", id}, {"sessionToken", admin}}), json(nullptr));
  EXPECT_EQ(app->err("pay_invoice", {{"invoiceId", "INV-none"}, {"sessionToken", admin}}), "Invoice not found");
  EXPECT_EQ(app->ok("get_invoices", {{"sessionToken", vet}})[0]["status"], "paid");
  auto rows = audit();
  // One creation and two payments; the refused payment of INV-none added no row.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (Audit{staff_id, "pay_invoice", id, "Marked invoice " + id + " as paid"}));
  EXPECT_EQ(rows[2], (Audit{"U-000001", "pay_invoice", id, "Marked invoice " + id + " as paid"}));
  EXPECT_EQ(app->err("pay_invoice", {{"invoiceId", id}, {"sessionToken", vet}}),
            "Permission denied: User role 'vet' is not authorized for this action");
}

TEST_F(Invoices, SpokeQueuesCreateAndPayment) {
  app->set_mode("spoke");
  std::string id = create(items_of({{"Exam", 12}, {"Pills \u00e9", 0.1}}));
  app->ok("pay_invoice", {{"invoiceId", id}, {"sessionToken", staff}});
  std::vector<Queued> expected = {
      {"/invoices", "POST",
       R"({"id":")" + id +
           R"(","pet_id":"P-1","items":[["Exam",12.0],["Pills )"
           "\u00e9"
           R"(",0.1]],"user_id":")" +
           staff_id + R"("})"},
      {"/invoices/" + id + "/pay", "PATCH", R"({"user_id":")" + staff_id + R"("})"},
  };
  EXPECT_EQ(queued(), expected);
}

TEST_F(Invoices, SpokeKeepsARefusedInvoiceQueuedButNotABadlyShapedOne) {
  app->set_mode("spoke");
  // The amount is refused locally after the change was queued, so the entry stays.
  EXPECT_EQ(app->err("create_invoice", {{"petId", "P-1"}, {"items", items_of({{"a", -1}})}, {"sessionToken", vet}}),
            "Item amount cannot be negative");
  // Three elements instead of two fail while the arguments are read, before anything is queued.
  EXPECT_EQ(app->err("create_invoice",
                     {{"petId", "P-1"}, {"items", json::array({json::array({"a", 1, 2})})}, {"sessionToken", vet}}),
            "invalid args `items` for command `create_invoice`: invalid length 3, expected a tuple of size 2");
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].endpoint, "/invoices");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM invoices"), 0);

  break_queue();
  // Taken after the queue is broken, so that step does not count as a difference.
  std::string before = snapshot();
  EXPECT_EQ(app->err("create_invoice", {{"petId", "P-1"}, {"items", items_of({{"a", 1}})}, {"sessionToken", vet}}),
            "Failed to queue pending change: queue is full");
  // No invoice "I" was created, yet the answer is the queue's failure: queueing comes before the
  // lookup.
  EXPECT_EQ(app->err("pay_invoice", {{"invoiceId", "I"}, {"sessionToken", staff}}),
            "Failed to queue pending change: queue is full");
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace kestrova::clinical
