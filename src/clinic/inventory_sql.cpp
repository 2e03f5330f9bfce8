/*
 * Holds the inventory queries and the rules that keep stock from going below zero. The writers
 * work in the caller's open transaction: each validates, changes the row and then adds the audit
 * entry, and none of them commits. Reading the stock and updating it are separate statements, so
 * the caller must keep other writers out between them. Database errors are reworded for the user,
 * while broken rules are thrown as Refusal with a kind.
 */
#include "clinic/inventory_sql.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "clinic/list_query.h"
#include "clinic/refusal.h"

namespace kestrova {

namespace {

// Listed in the same order as the SELECT in list_inventory; change the two together.
constexpr Column kItemColumns[] = {
    {"id", Member::Text},
    {"name", Member::Text},
    {"item_type", Member::Text},
    {"stock", Member::Integer},
    {"unit", Member::Text},
};
constexpr RowShape kItem{"inventory", kItemColumns};

// Both failures open with the same words but differ in type: a failed query becomes CmdError, and
// an id without a row becomes a NotFound refusal.
ItemNameAndStock lookup_or_refuse(Db& db, const std::string& id) {
  std::optional<ItemNameAndStock> item;
  try {
    item = find_inventory_name_and_stock(db, id);
  } catch (const DbError& e) {
    throw CmdError(std::string("Inventory item not found: ") + e.what());
  }
  if (!item) throw Refusal(RefusalKind::NotFound, std::string("Inventory item not found: ") + kNoRowsText);
  return *item;
}

}  // namespace

std::optional<ItemNameAndStock> find_inventory_name_and_stock(Db& db, const std::string& id) {
  Stmt st(db, "SELECT name, stock FROM inventory WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return ItemNameAndStock{st.text(0), st.int64(1)};
}

// Turns the empty answer into a DbError, so a caller that handles database errors meets an unknown
// id the same way as a failed query.
ItemNameAndStock get_inventory_name_and_stock(Db& db, const std::string& id) {
  auto item = find_inventory_name_and_stock(db, id);
  if (!item) throw DbError(kNoRowsText);
  return *item;
}

// Callers must pass a quantity of at least 1, since only the upper side is compared here. With 5
// in stock, 5 is allowed and leaves 0, while 6 is refused before anything is written.
void deduct_stock(const ClinicWrite& w, const std::string& item_id, int64_t quantity, std::string_view update_phrase,
                  std::string_view purpose) {
  ItemNameAndStock item = lookup_or_refuse(w.db, item_id);
  if (item.stock < quantity)
    throw Refusal(RefusalKind::Conflict, "Insufficient stock for " + item.name + ": available " +
                                             std::to_string(item.stock) + ", requested " + std::to_string(quantity));
  // stock >= quantity >= 1, so the subtraction cannot overflow.
  or_fail(update_phrase,
          [&] { w.db.run("UPDATE inventory SET stock = stock - ?1 WHERE id = ?2", {quantity, item_id}); });
  w.audit("deduct_stock", item_id,
          "Deducted " + std::to_string(quantity) + " units of " + item.name + " for " + std::string(purpose));
}

JsonText list_inventory(Db& db) {
  return read_list(db, "SELECT id, name, item_type, stock, unit FROM inventory ORDER BY name ASC", {}, kItem);
}

// Everything is checked before an id is made or a row written. The type must match exactly, so
// "Vaccine" is refused; a stock of 0 is accepted, and a unit of only white space is stored as
// empty text.
std::string apply_create_inventory_item(const ClinicWrite& w, const std::string& name, const std::string& item_type,
                                        int64_t stock, const std::string& unit) {
  std::string trimmed = trim_white_space(name);
  if (trimmed.empty()) throw Refusal(RefusalKind::BadInput, "Item name cannot be empty.");
  if (item_type != "medication" && item_type != "vaccine" && item_type != "supply")
    throw Refusal(RefusalKind::BadInput, "Invalid item type. Must be medication, vaccine, or supply.");
  if (stock < 0) throw Refusal(RefusalKind::BadInput, "Initial stock cannot be negative.");
  std::string id = fresh_record_id(w.db, "inventory");
  or_fail("Failed to create inventory item", [&] {
    w.db.run("INSERT INTO inventory (id, name, item_type, stock, unit) VALUES (?1, ?2, ?3, ?4, ?5)",
             {id, trimmed, item_type, stock, trim_white_space(unit)});
  });
  w.audit("create_inventory_item", id, "Created item: " + name + " (" + item_type + ")");
  return id;
}

// Moves two byte offsets inward one whole character at a time, so the cut never splits a UTF-8
// sequence. A no-break space (two bytes), "Gauze" and a space make 8 bytes: start stops at 2, end
// at 7, and the 5 bytes between are returned.
std::string trim_white_space(std::string_view s) {
  // Arguments arrive as valid UTF-8 (the JSON reader checks it); a broken
  // sequence simply ends the trimming.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    // A scratch position: U8_NEXT moves it past the character before that is known to be white
    // space, and start follows only if it is.
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = i;
  }
  int32_t end = len;
  // Bounded by start, so a text of nothing but white space skips this loop and comes out empty.
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return std::string(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

// Writes nothing; the answer holds only as long as the item's stock stays unchanged.
StockAdjustment plan_stock_adjustment(Db& db, const std::string& id, int64_t change) {
  ItemNameAndStock item = lookup_or_refuse(db, id);
  int64_t after = 0;
  // The builtin reports overflow instead of wrapping. A stock of 10 plus the largest int64_t lands
  // in the first refusal; a negative change can overflow only if the stored stock is already
  // negative.
  if (__builtin_add_overflow(item.stock, change, &after)) {
    if (change > 0) throw Refusal(RefusalKind::BadInput, "Stock change is too large");
    throw Refusal(RefusalKind::BadInput, "Stock cannot be negative");
  }
  // Catches the ordinary shortfall: 10 with a change of -11 gives -1 without overflowing. Exactly
  // 0 is allowed.
  if (after < 0) throw Refusal(RefusalKind::BadInput, "Stock cannot be negative");
  return {item.name, item.stock, after};
}

// Plans from the row as it is now and stores the absolute result, so no other write to the item
// may come between the two. With 12 in stock and a change of -5 the row becomes 7 and the audit
// text reads "by -5 (from 12 to 7)". A change of 0 is still written and audited.
void apply_update_inventory_stock(const ClinicWrite& w, const std::string& id, const AdjustStockPayload& p) {
  StockAdjustment adj = plan_stock_adjustment(w.db, id, p.change);
  or_fail("Failed to update inventory",
          [&] { w.db.run("UPDATE inventory SET stock = ?1 WHERE id = ?2", {adj.after, id}); });
  w.audit("update_inventory", id,
          "Adjusted stock of " + adj.name + " by " + std::to_string(p.change) + " (from " + std::to_string(adj.before) +
              " to " + std::to_string(adj.after) + ")");
}

}  // namespace kestrova
