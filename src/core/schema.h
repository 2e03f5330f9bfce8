// Creating, migrating and seeding kestrova.db. Runs on set-up's thread
// before the connection is shared.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/db.h"
#include "core/db_check.h"

namespace kestrova {

// The CREATE statements, in order; throws CmdError "Failed to create
// table: ..." at the first that fails. The pickers' search index is not
// among them: derived from the rows, it is made after the start
// (search_index.h) and is no part of what a file from outside must have
// (required_columns, column_rules).
void create_schema(Db& db);
// The same schema in two halves, for a database filled in between: its
// tables first, then its indexes (built once over all the rows). They
// throw the engine's DbError, so that a caller tells a full disk from
// other failures.
void create_schema_tables(Db& db);
void create_schema_indexes(Db& db);
// The six column additions; each failure is ignored (the column exists).
void run_migrations(Db& db);
// Table -> the columns its readers need: every column of the schema but
// those the migrations add (files of earlier versions lack them).
std::map<std::string, std::set<std::string>> required_columns();
// Table -> what each of its columns can hold, as the schema declares it (a
// primary key is never NULL, as our readers take it).
ColumnRules column_rules();

// Initial administrator, network configuration (or legacy token
// replacement) and the settings row, stamped `now`.
// `initial_admin_password` is asked only when the administrator is seeded.
void seed_rows(Db& db, int64_t now, const std::function<std::string()>& initial_admin_password);

}  // namespace kestrova
