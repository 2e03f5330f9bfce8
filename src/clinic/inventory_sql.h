// The inventory's writes and reads and the stock arithmetic, shared by the
// inventory commands, medical records, prescriptions and the hub's routes.
// Every function here expects the caller to hold the database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clinic/clinic_write.h"
#include "core/command.h"
#include "core/db.h"
#include "core/payloads.h"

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

// Part of a medical record's or prescription's write (see clinic_write.h):
// checks that the item's stock covers `quantity` (at least 1), lowers it and
// appends the "deduct_stock" audit row "Deducted <quantity> units of <name>
// for <purpose>". Throws Refusal for an unknown item ("Inventory item not
// found: ...") or short stock ("Insufficient stock for ..."), CmdError
// "<update_phrase>: ..." when the update fails.
void deduct_stock(const ClinicWrite& w, const std::string& item_id, int64_t quantity, std::string_view update_phrase,
                  std::string_view purpose);

// Every item ordered by name (binary collation: capitals first).
JsonText list_inventory(Db& db);

// The inventory writes (see clinic_write.h). The create answers the new
// item's id; it refuses (Refusal BadInput) a name that is empty once
// trimmed, a type other than "medication", "vaccine" or "supply" and a
// negative stock, in that order, and stores name and unit trimmed. A taken
// name throws CmdError "Failed to create inventory item: ...". Items are
// created locally only: no hub route calls it.
std::string apply_create_inventory_item(const ClinicWrite& w, const std::string& name, const std::string& item_type,
                                        int64_t stock, const std::string& unit);

// Leading and trailing Unicode white space removed.
std::string trim_white_space(std::string_view s);

struct StockAdjustment {
  std::string name;
  int64_t before = 0, after = 0;
};

// Looks the item up and computes its new stock; throws Refusal for an
// unknown item, a result below zero or one past the integer range. The
// page's command asks it before anything is queued.
StockAdjustment plan_stock_adjustment(Db& db, const std::string& id, int64_t change);
// Adds p.change to the item's stock (refused as plan_stock_adjustment
// refuses) and appends the "update_inventory" audit row. Throws CmdError
// "Failed to update inventory: ...".
void apply_update_inventory_stock(const ClinicWrite& w, const std::string& id, const AdjustStockPayload& p);

}  // namespace kestrova
