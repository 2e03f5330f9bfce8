// The page's inventory commands.
#include "clinic/commands.h"
#include "clinic/inventory_sql.h"
#include "clinic/list_query.h"
#include "core/payloads.h"
#include "core/pending_changes.h"
#include "core/permission.h"

namespace kestrova {

namespace {

JsonText get_inventory(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return list_inventory(r.db());
}

json create_inventory_item(CommandContext& c, const Args& a) {
  std::string user = check_permission(*c.state, a.text("sessionToken"), {kAdmin});
  // Items are created locally only: nothing is queued, so the network
  // configuration is not read.
  auto lock = c.state->db->lock();
  // Opened before the item is written, so the row and its audit entry are committed together; a
  // failure to begin gets its own wording.
  Txn txn = or_fail("Transaction error", [&] { return Txn(lock.db()); });
  std::string id = apply_create_inventory_item(ClinicWrite{lock.db(), user}, a.text("name"), a.text("itemType"),
                                               a.integer("stock"), a.text("unit"));
  or_fail("Failed to commit transaction", [&] { txn.commit(); });
  // Reached only after the commit has succeeded, so the page never receives the id of an item that
  // was not stored.
  return id;
}

json update_inventory_stock(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), {kAdmin, kVet});
  const std::string& id = a.text("id");
  // One payload serves both the queue and the local write. It carries the change and not the
  // resulting stock, so -3 is queued as -3 whatever the local count is.
  AdjustStockPayload p{a.integer("change"), w.user()};
  // Called for its refusals alone: with 5 in stock a change of -8 throws here. The result is
  // dropped because apply_update_inventory_stock plans again for itself.
  plan_stock_adjustment(w.db(), id, p.change);  // refused before anything is queued
  if (w.spoke()) w.queue("/inventory/" + encode_path_segment(id), "PATCH", to_json_text(p));
  apply_update_inventory_stock(clinic_write(w), id, p);
  // Comes last, so an exception from any step above skips it.
  w.commit();
  return nullptr;
}

}  // namespace

// The argument names and kinds must agree with what each handler reads: "stock" and "change" are
// Int because they are fetched with a.integer, the others with a.text.
CommandList inventory_commands() {
  return {
      {"get_inventory", {{"sessionToken", ArgKind::Text}}, Run::Sync, get_inventory, Access::Read},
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
