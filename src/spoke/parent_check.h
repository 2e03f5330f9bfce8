// The foreign-key rule for the desk's own changes applied again inside the
// reload, where foreign keys are off (the hub's snapshot goes in as the hub
// sent it). The hub applies each change with foreign keys on and refuses
// one whose row names a parent it does not hold; this finds the same rows
// on the desk: each row a change inserts or updates (SQLite's update hook
// names them) is looked up against its parents. A deletion needs no check:
// the clinic's deletions remove their children first, as the hub's do.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/db.h"

namespace kestrova {

class ParentCheck {
 public:
  // Reads the foreign keys of the snapshot's tables and starts listening
  // to the connection's writes (until destroyed).
  explicit ParentCheck(Db& db);
  ~ParentCheck();
  ParentCheck(const ParentCheck&) = delete;
  ParentCheck& operator=(const ParentCheck&) = delete;

  // Forgets the rows written so far (call before each change).
  void clear() { written_.clear(); }
  // The first row written since clear() that names a parent this copy
  // lacks, as "<table> row <rowid>", or "" when there is none.
  std::string orphan();
  // Called by the connection's update hook for each row inserted or
  // updated.
  void wrote(const char* table, int64_t rowid);

 private:

  struct Child {
    std::string table;
    Stmt orphaned;  // ?1: a rowid; answers a row when it names a missing parent
  };
  Db& db_;
  std::vector<Child> children_;
  std::vector<std::pair<size_t, int64_t>> written_;  // (child, rowid)
};

}  // namespace kestrova
