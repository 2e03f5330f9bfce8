// The thread that builds the pickers' search index and keeps it whole on
// the live database (core/search_index.h): after a start, an import, a
// restore or a pull that changed most rows, and whenever marked rows are
// left over. It works in short steps under the writer lock, so a sign-in
// or a write waits a moment at most; while the start-up check of a large
// file holds writes it waits for that. A disk without room for the index
// is said once on the console, and the index waits for room; the pickers
// read the tables meanwhile.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/search_index.h"
#include "core/shared_db.h"

namespace kestrova {

class SearchIndexKeeper {
 public:
  using Print = std::function<void(const std::string& line)>;
  // Prints to stdout unless given another printer.
  explicit SearchIndexKeeper(SharedDbPtr db, Print print = {});
  // Stops after the step in hand (a few tens of milliseconds).
  ~SearchIndexKeeper();
  SearchIndexKeeper(const SearchIndexKeeper&) = delete;
  SearchIndexKeeper& operator=(const SearchIndexKeeper&) = delete;

 private:
  void run();
  // Waits `ms` or until stopped; false once stopped.
  bool pause(std::chrono::milliseconds ms);
  IndexWork work();

  SharedDbPtr db_;
  Print print_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kestrova
