// The owners table's statements. The local commands and the hub's owner
// routes call these same functions; each throws DbError with the database's
// message (delete_owner_records puts its own phrase before some of them).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "clinic/list_query.h"
#include "core/db.h"

namespace kestrova {

void insert_owner(Db& db, const std::string& id, const std::string& name, const std::optional<std::string>& phone,
                  int64_t created_at);
// An absent phone clears the stored one; created_at never changes. False
// when no owner has the id.
bool update_owner_row(Db& db, const std::string& id, const std::string& name, const std::optional<std::string>& phone);
// The owner, the owner's pets and everything that hangs on them. Runs
// inside the caller's transaction; the caller adds the audit row and
// commits. Answers the ids of the purged medical records (their attachment
// folders go once the transaction has committed), or none when no owner
// has the id. Throws CmdError "Failed to delete pets: ..." or "Failed to
// delete owner: ...", or DbError with the bare message for the pet read and
// the purges.
std::optional<std::vector<std::string>> delete_owner_records(Db& db, const std::string& id);

// `Owner` records: id, name, phone (text or null), created_at.
json list_owners(Db& db, const ListArgs& list);
json owners_by_ids(Db& db, const std::vector<std::string>& ids);

}  // namespace kestrova
