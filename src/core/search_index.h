// The pickers' search index: what a pet's and an owner's picker entries
// show, kept by triggers in two FTS5 trigram indexes, so a word is found
// without reading every pet. SQLite's own functions keep it (no function of
// ours), so any connection that writes the file keeps it whole: the hub's,
// an import's, the sqlite3 shell.
//
// pet_search: one row per pet (rowid = the pet's rowid): its name, species
// and breed, its owner's name and phone (null when the owner row is gone)
// and the phone's digits. owner_search: one row per owner (rowid = the
// owner's rowid): name, phone, the phone's digits. Letters are folded to
// one case by the index (SQLite's Unicode folding); each index's rows live
// in a plain table of their own (pet_search_text, owner_search_text), from
// which the index removes exactly what it once took in.
#pragma once

#include "core/db.h"

namespace kestrova {

// Creates the indexes and their triggers where they are missing, and fills
// a new index from the rows already there (a file of an earlier version,
// an import's copy). Throws CmdError "Failed to create table: ...".
void create_search_index(Db& db);

// A reload of every owner and pet, inside the caller's one transaction:
// suspend_search_index drops the triggers, so the rows go out and in
// without them; rebuild_search_index makes both indexes again from the
// rows, at once, and puts the triggers back. Between the two no other
// connection sees anything, so the index is whole after every commit.
// (Kept row by row, each insert statement costs an FTS table a flush of
// what it holds: three times the reload's time.)
void suspend_search_index(Db& db);
void rebuild_search_index(Db& db);

}  // namespace kestrova
