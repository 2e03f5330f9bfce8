// The thread that builds the pickers' search index and keeps it whole on
// the live database (core/search_index.h): after a start, an import, a
// restore or a pull that changed most rows, and whenever marked rows are
// left over. It works in short steps under the writer lock, so a sign-in
// or a write waits a moment at most; while the start-up check of a large
// file holds writes it waits for that. A picker that met a fault in the
// index (SharedDb::note_index_fault) has it look at the index again. A
// disk without room for the index is said once on the console, and the
// index waits for room; the pickers read the tables meanwhile. An index
// the engine finds damaged is made again once; any other failure is said
// once and the thread rests a minute (core/loop_thread.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/console.h"
#include "core/loop_thread.h"
#include "core/search_index.h"
#include "core/shared_db.h"

namespace kestrova {

class SearchIndexKeeper {
 public:
  // Prints to stdout unless given another printer.
  explicit SearchIndexKeeper(SharedDbPtr db, ConsoleLine print = print_console_line);
  // Stops after the step in hand (a few tens of milliseconds).
  ~SearchIndexKeeper() = default;
  SearchIndexKeeper(const SearchIndexKeeper&) = delete;
  SearchIndexKeeper& operator=(const SearchIndexKeeper&) = delete;

 private:
  // One step, or one look for work while idle; answers the wait before
  // the next.
  std::chrono::milliseconds round();
  std::chrono::milliseconds step();
  IndexWork work();

  SharedDbPtr db_;
  ConsoleLine print_;
  std::string folder_;
  IndexProgress progress_;
  bool said_room_ = false, remade_ = false, idle_ = false, marked_ = false;
  uint64_t seen_ = 0, faults_seen_ = 0;
  LoopThread loop_;  // last: stopped before what it reads goes
};

}  // namespace kestrova
