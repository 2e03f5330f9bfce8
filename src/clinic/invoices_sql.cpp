#include "clinic/invoices_sql.h"

#include <cmath>
#include <cstdio>

#include "clinic/refusal.h"

namespace kestrova {

namespace {

// Matches the invoice id or the pet's name. The pet test is a set of ids
// built once per query: pets.id is the key, so it selects exactly the rows
// that "p.name LIKE ?1" over the join would, without a pet lookup for every
// invoice of a large clinic.
constexpr const char* kSearch =
    " WHERE i.id LIKE ?1 ESCAPE '\\' OR i.pet_id IN (SELECT id FROM pets WHERE name LIKE ?1 ESCAPE '\\')";

// An invoice whose pet row is gone still lists.
constexpr Column kSummaryColumns[] = {
    {"id", Member::Text},
    {"pet_id", Member::Text},
    {"pet_name", Member::TextOrUnknown},
    {"total_amount", Member::Number},
    {"status", Member::Text},
    {"created_at", Member::Integer},
};
constexpr RowShape kSummary{"invoices", kSummaryColumns};

constexpr Column kItemColumns[] = {
    {"id", Member::Text},
    {"invoice_id", Member::Text},
    {"description", Member::Text},
    {"amount", Member::Number},
};
constexpr RowShape kItem{"invoice_items", kItemColumns};

}  // namespace

std::string invoice_item_id(const std::string& invoice_id, size_t position) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "-I%02zu", position);
  return invoice_id + buf;
}

std::string invoice_audit_details(double total, const std::string& pet_id) {
  // printf rounds the exact binary value, an exact half to the even digit.
  int n = std::snprintf(nullptr, 0, "%.2f", total);
  std::string amount(static_cast<size_t>(n), '\0');
  std::snprintf(amount.data(), amount.size() + 1, "%.2f", total);
  return "Created invoice of total $" + amount + " for pet " + pet_id;
}

std::string apply_create_invoice(const ClinicWrite& w, const CreateInvoicePayload& p, int64_t created_at) {
  for (const auto& it : p.items)
    if (it.amount < 0) throw Refusal(RefusalKind::BadInput, "Item amount cannot be negative");
  // A total that is not finite cannot be stored as a number (NaN would read
  // back as NULL) nor shown, so it is refused like a bad amount.
  double total = 0.0;
  for (const auto& it : p.items) {
    if (!std::isfinite(it.amount)) throw Refusal(RefusalKind::BadInput, "Item amount must be a finite number");
    total += it.amount;
  }
  if (!std::isfinite(total)) throw Refusal(RefusalKind::BadInput, "Invoice total must be a finite number");

  std::string id = w.id_or_fresh(p.id, "invoices");
  or_fail("Failed to insert invoice", [&] {
    w.db.run("INSERT INTO invoices (id, pet_id, total_amount, status, created_at) VALUES (?1, ?2, ?3, 'unpaid', ?4)",
             {id, p.pet_id, total, created_at});
  });
  or_fail("Failed to insert invoice item", [&] {
    for (size_t i = 0; i < p.items.size(); ++i)
      w.db.run("INSERT INTO invoice_items (id, invoice_id, description, amount) VALUES (?1, ?2, ?3, ?4)",
               {invoice_item_id(id, i + 1), id, p.items[i].description, p.items[i].amount});
  });
  w.audit("create_invoice", id, invoice_audit_details(total, p.pet_id));
  return id;
}

JsonText list_invoices(Db& db, const ListArgs& list) {
  return list_query(db,
                    "SELECT i.id, i.pet_id, p.name, i.total_amount, i.status, i.created_at FROM invoices i "
                    "LEFT JOIN pets p ON i.pet_id = p.id",
                    kSearch, list, kSummary);
}

int64_t count_invoices(Db& db, const std::optional<std::string>& search) {
  try {
    // The join of the list neither adds nor drops an invoice (pets.id is
    // the key), so the count needs only the invoices.
    std::string sql = "SELECT COUNT(*) FROM invoices i";
    bool searching = search && !search->empty();
    if (searching) sql += kSearch;
    Stmt st(db, sql);
    if (searching) st.bind(1, like_pattern(*search));
    return st.step() ? st.int64(0) : 0;
  } catch (const DbError&) {
    return 0;
  }
}

JsonText list_invoice_items(Db& db, const std::string& invoice_id) {
  return read_list(db, "SELECT id, invoice_id, description, amount FROM invoice_items WHERE invoice_id = ?1",
                   {invoice_id}, kItem);
}

void apply_pay_invoice(const ClinicWrite& w, const std::string& id) {
  int64_t changed = or_fail("Failed to update invoice",
                            [&] { return w.db.run("UPDATE invoices SET status = 'paid' WHERE id = ?1", {id}); });
  w.require_found(changed > 0, "Invoice not found");
  w.audit("pay_invoice", id, "Marked invoice " + id + " as paid");
}

}  // namespace kestrova
