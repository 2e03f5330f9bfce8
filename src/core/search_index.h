// The pickers' search index: derived from the owners and pets tables, so
// it is never copied (exports, local copies and cloud backups leave it
// out), never required of a file from outside, and built after the fact
// by this program without holding a start, a sign-in or a write for more
// than a moment. Until it is whole the pickers read the tables instead
// (search_words.h gives both reads one rule).
//
// pet_search_words and owner_search_words are plain tables of (word,
// rowid), one row for each word a pet's or an owner's entry holds
// (search_words.h: entry_words of what the entry shows), ordered by word
// and then rowid, so the rows holding words that begin alike lie side by
// side, each word's in rowid order (search_lists.h reads them). The words
// are taken from pet_search_rows (a pet's name, species and breed by the
// pet's rowid) and owner_search_rows (an owner's name and phone by the
// owner's rowid): the values the index took in, so what it took in is
// exactly what it takes out again, row by row, as any deleted row is (with
// secure_delete on, the engine overwrites it at once). A pet's owner's
// words are found through owner_search_words and the pets' owner_id, so an
// owner's change touches no pet's entry.
//
// Triggers written with SQLite's own functions alone mark each pet and
// owner that any connection inserts, changes (in what an entry shows) or
// deletes in pet_search_stale / owner_search_stale: a write costs one small
// row, and the sqlite3 shell writes the file as freely as the desk. The
// keeper (search_keeper.h) indexes the marked rows again in batches, a
// moment later; meanwhile a search takes a marked row's entry from the
// tables, not from the index.
//
// search_index_state holds, per table, the rules its words were made by
// and how far the index is: "clear" (what an index started over held is
// being deleted, a batch a step), "copy" (rows are copied in up to
// filled_to, in rowid order; rows past it are not, and are not marked),
// "words" (every row is in; their words go into the words table in its
// own key order, read from one sorted pass over the copy, so each page of
// it is written about once) and "whole". Only a whole index answers; marked
// rows are indexed again once it is. An earlier release's objects are
// emptied a batch a step and then dropped, so neither holds a sign-in or
// a save for more than a step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/shared_db.h"

namespace kestrova {

// One table the index answers for, and the index's tables for it.
struct SearchSource {
  const char* table;    // "pets"
  const char* prefix;   // "pet_search": the index's tables are named from it
  const char* columns;  // what an entry shows of the row
  const char* values;   // how those columns are handed to entry_words (a phone as search_phone() gives it)
  std::string words() const { return std::string(prefix) + "_words"; }  // (word, id)
  std::string rows() const { return std::string(prefix) + "_rows"; }    // what it took in, by id
  std::string stale() const { return std::string(prefix) + "_stale"; }  // the marks
};
extern const SearchSource kPetSearch;
extern const SearchSource kOwnerSearch;

// True for the exact name of an object of the index, this release's or an
// earlier one's (its tables, its triggers, its state, and the tables an
// earlier release's FTS5 index kept): what copies leave out. Any other
// object is the clinic's, whatever its name.
bool is_search_index_object(std::string_view name);

// Whether the index answers for pets (with their owners) or for owners
// alone on this read transaction: whole, made by these rules (marked rows
// are read from the tables beside it). Otherwise the pickers read the
// tables. A picker whose read of the index fails reads the tables too, and
// says so with SharedDb::note_index_fault, which the keeper looks at.
bool search_index_ready(Db& reader, bool pets);
// What is left to do on this read transaction: whether the index answers
// for pets and owners with its objects as made and nothing of an earlier
// release left, and how many rows are marked (counted up to one step's
// batch).
struct IndexWork {
  bool built = false;
  int64_t marked = 0;
};
IndexWork search_index_work(Db& reader);
// Built and nothing marked: the keeper has nothing to do.
bool search_index_current(Db& reader);

// What the index's upkeep carries from one step to the next: whether this
// start's check has been made, the sorted passes (pets', owners') whose
// words are being put in, and its own connection for folding the log.
class WordPass;
struct IndexProgress {
  IndexProgress();
  ~IndexProgress();
  IndexProgress(const IndexProgress&) = delete;
  IndexProgress& operator=(const IndexProgress&) = delete;
  // Lets the passes go (an index made again begins others).
  void drop_passes();
  bool checked = false;
  std::unique_ptr<WordPass> passes[2];
  Db fold;  // folds the log its steps wrote into the file (none yet: closed)
  int log_frames = 0;  // the log's length after the last step's commit
  uint64_t free_seen = 0;  // on the disk, by the last step that met no room
};

// One bounded step of the index's upkeep on the live database, a few tens
// of milliseconds under its writer lock at most: its objects made (an
// earlier release's emptied a batch a step and dropped), a state it cannot
// use started over, this start's check that the index agrees with its
// tables and its copy (made on a read transaction, outside the lock), a
// batch of what an index started over held deleted, of rows copied, of
// words put in, or of marked rows indexed again. Done when nothing is
// left, or after a batch of marked rows that took them all. NoRoom when a
// write of it would leave the disk short of the room the desk needs (or
// the disk was full): its passes are let go, and progress.free_seen says
// what was free.
enum class IndexStep { More, Done, NoRoom };
inline constexpr int64_t kMarksPerStep = 2000;
IndexStep search_index_step(SharedDb& db, IndexProgress& progress);

// Every step until the index is whole (tests, benches). Throws DbError.
void build_search_index(SharedDb& db);

// Drops whatever holds the index's names and makes its objects again,
// empty: for an index the engine finds damaged.
void make_search_index_again(SharedDb& db);

// A reload of every owner and pet inside the caller's transaction (a
// pull): the triggers are taken off while the rows go out and in, and
// finish() marks the rows whose entry changed (or, when most did, starts
// the index over), then puts the triggers back. The rows of a pull come in
// the hub's order, so an unchanged clinic comes back under the same rowids
// and costs the index nothing.
class SearchReload {
 public:
  explicit SearchReload(Db& db);
  void finish();

 private:
  Db& db_;
  bool triggers_ = false;
};

}  // namespace kestrova
