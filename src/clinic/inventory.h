// Inventory rows and the stock arithmetic shared by the inventory commands,
// medical records, prescriptions and the hub's routes. Every function here
// expects the caller to hold the database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/db.h"

namespace kestrova {

struct ItemNameAndStock {
  std::string name;
  int64_t stock = 0;
};

// "SELECT name, stock FROM inventory WHERE id = ?1": none when no row
// matches; any other failure throws DbError.
std::optional<ItemNameAndStock> find_inventory_name_and_stock(Db& db, const std::string& id);
// The same, with DbError("Query returned no rows") for an unknown id.
ItemNameAndStock get_inventory_name_and_stock(Db& db, const std::string& id);

// Inside the caller's transaction: checks that the item's stock covers
// `quantity` (at least 1), lowers it and appends the "deduct_stock" audit row
// "Deducted <quantity> units of <name> for <purpose>". Throws Refusal for an
// unknown item ("Inventory item not found: ...") or short stock
// ("Insufficient stock for ..."), CmdError "<update_phrase>: ..." when the
// update fails.
void deduct_stock(Db& db, std::string_view user_id, const std::string& item_id, int64_t quantity,
                  std::string_view update_phrase, std::string_view purpose);

// Every item ordered by name (binary collation: capitals first).
json list_inventory(Db& db);

// Throws CmdError "Failed to create inventory item: ..." (a taken name
// included). Name and unit are stored as given: callers trim them.
void insert_inventory_item(Db& db, const std::string& id, const std::string& name, const std::string& item_type,
                           int64_t stock, const std::string& unit);

// Leading and trailing Unicode white space removed.
std::string trim_white_space(std::string_view s);

struct StockAdjustment {
  std::string name;
  int64_t before = 0, after = 0;
};

// Looks the item up and computes its new stock; throws Refusal for an
// unknown item, a result below zero or one past the integer range.
StockAdjustment plan_stock_adjustment(Db& db, const std::string& id, int64_t change);
// Stores adj.after and appends the "update_inventory" audit row. Throws
// CmdError "Failed to update inventory: ...".
void apply_stock_adjustment(Db& db, std::string_view user_id, const std::string& id, int64_t change,
                            const StockAdjustment& adj);

}  // namespace kestrova
