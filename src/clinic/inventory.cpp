#include "clinic/inventory.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "clinic/commands.h"
#include "clinic/list_query.h"
#include "clinic/refusal.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/payloads.h"
#include "core/pending_changes.h"
#include "core/permission.h"

namespace kestrova {

namespace {


json item_row(const Stmt& s) {
  json j;
  j["id"] = s.text(0);
  j["name"] = s.text(1);
  j["item_type"] = s.text(2);
  j["stock"] = s.int64(3);
  j["unit"] = s.text(4);
  return j;
}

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

// An id no item holds yet (the lock is held, so it stays free until the insert).
std::string fresh_item_id(Db& db) {
  for (;;) {
    std::string id = generate_id();
    Stmt st(db, "SELECT 1 FROM inventory WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return id;
  }
}

}  // namespace

std::optional<ItemNameAndStock> find_inventory_name_and_stock(Db& db, const std::string& id) {
  Stmt st(db, "SELECT name, stock FROM inventory WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return ItemNameAndStock{st.text(0), st.int64(1)};
}

ItemNameAndStock get_inventory_name_and_stock(Db& db, const std::string& id) {
  auto item = find_inventory_name_and_stock(db, id);
  if (!item) throw DbError(kNoRowsText);
  return *item;
}

void deduct_stock(Db& db, std::string_view user_id, const std::string& item_id, int64_t quantity,
                  std::string_view update_phrase, std::string_view purpose) {
  ItemNameAndStock item = lookup_or_refuse(db, item_id);
  if (item.stock < quantity)
    throw Refusal(RefusalKind::Conflict, "Insufficient stock for " + item.name + ": available " +
                                             std::to_string(item.stock) + ", requested " + std::to_string(quantity));
  // stock >= quantity >= 1, so the subtraction cannot overflow.
  or_fail(update_phrase,
          [&] { db.run("UPDATE inventory SET stock = stock - ?1 WHERE id = ?2", {quantity, item_id}); });
  log_audit_in_txn(db, "Failed to commit transaction", user_id, "deduct_stock", item_id,
                   "Deducted " + std::to_string(quantity) + " units of " + item.name + " for " + std::string(purpose));
}

json list_inventory(Db& db) {
  return read_rows(db, "SELECT id, name, item_type, stock, unit FROM inventory ORDER BY name ASC", {}, item_row);
}

void insert_inventory_item(Db& db, const std::string& id, const std::string& name, const std::string& item_type,
                           int64_t stock, const std::string& unit) {
  or_fail("Failed to create inventory item", [&] {
    db.run("INSERT INTO inventory (id, name, item_type, stock, unit) VALUES (?1, ?2, ?3, ?4, ?5)",
           {id, name, item_type, stock, unit});
  });
}

std::string trim_white_space(std::string_view s) {
  // Arguments arrive as valid UTF-8 (the JSON reader checks it); a broken
  // sequence simply ends the trimming.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = i;
  }
  int32_t end = len;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return std::string(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

StockAdjustment plan_stock_adjustment(Db& db, const std::string& id, int64_t change) {
  ItemNameAndStock item = lookup_or_refuse(db, id);
  int64_t after = 0;
  if (__builtin_add_overflow(item.stock, change, &after)) {
    if (change > 0) throw Refusal(RefusalKind::BadInput, "Stock change is too large");
    throw Refusal(RefusalKind::BadInput, "Stock cannot be negative");
  }
  if (after < 0) throw Refusal(RefusalKind::BadInput, "Stock cannot be negative");
  return {item.name, item.stock, after};
}

void apply_stock_adjustment(Db& db, std::string_view user_id, const std::string& id, int64_t change,
                            const StockAdjustment& adj) {
  or_fail("Failed to update inventory",
          [&] { db.run("UPDATE inventory SET stock = ?1 WHERE id = ?2", {adj.after, id}); });
  log_audit(db, user_id, "update_inventory", id,
            "Adjusted stock of " + adj.name + " by " + std::to_string(change) + " (from " +
                std::to_string(adj.before) + " to " + std::to_string(adj.after) + ")");
}

namespace {

json get_inventory(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return list_inventory(r.db());
}

json create_inventory_item(CommandContext& c, const Args& a) {
  std::string user = check_permission(*c.state, a.text("sessionToken"), {kAdmin});
  const std::string& name = a.text("name");
  const std::string& type = a.text("itemType");
  int64_t stock = a.integer("stock");
  std::string trimmed = trim_white_space(name);
  if (trimmed.empty()) throw Refusal(RefusalKind::BadInput, "Item name cannot be empty.");
  if (type != "medication" && type != "vaccine" && type != "supply")
    throw Refusal(RefusalKind::BadInput, "Invalid item type. Must be medication, vaccine, or supply.");
  if (stock < 0) throw Refusal(RefusalKind::BadInput, "Initial stock cannot be negative.");

  // Items are created locally only: nothing is queued, so the network
  // configuration is not read.
  auto lock = c.state->db->lock();
  Txn txn = or_fail("Transaction error", [&] { return Txn(lock.db()); });
  std::string id = fresh_item_id(lock.db());
  insert_inventory_item(lock.db(), id, trimmed, type, stock, trim_white_space(a.text("unit")));
  log_audit_in_txn(lock.db(), "Failed to commit transaction", user, "create_inventory_item", id,
                   "Created item: " + name + " (" + type + ")");
  or_fail("Failed to commit transaction", [&] { txn.commit(); });
  return id;
}

json update_inventory_stock(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), {kAdmin, kVet});
  const std::string& id = a.text("id");
  int64_t change = a.integer("change");
  StockAdjustment adj = plan_stock_adjustment(w.db(), id, change);
  if (w.spoke())
    w.queue("/inventory/" + encode_path_segment(id), "PATCH", to_json_text(AdjustStockPayload{change, w.user()}));
  apply_stock_adjustment(w.db(), w.user(), id, change, adj);
  return nullptr;
}

}  // namespace

CommandList inventory_commands() {
  return {
      {"get_inventory", {{"sessionToken", ArgKind::Text}}, Run::Sync, get_inventory},
      {"create_inventory_item",
       {{"sessionToken", ArgKind::Text},
        {"name", ArgKind::Text},
        {"itemType", ArgKind::Text},
        {"stock", ArgKind::Int},
        {"unit", ArgKind::Text}},
       Run::Sync, create_inventory_item},
      {"update_inventory_stock",
       {{"id", ArgKind::Text}, {"change", ArgKind::Int}, {"sessionToken", ArgKind::Text}},
       Run::Sync, update_inventory_stock},
  };
}

}  // namespace kestrova
