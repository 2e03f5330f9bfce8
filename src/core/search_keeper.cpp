#include "core/search_keeper.h"

#include <sqlite3.h>

#include <chrono>

#include "core/errors.h"
#include "core/search_index.h"

namespace kestrova {

namespace {

using std::chrono::milliseconds;

// How often an idle keeper looks whether a write left it work, and how
// long it waits between its own steps, so writers waiting for the lock go
// first.
constexpr milliseconds kLook{250};
constexpr milliseconds kBreath{2};
constexpr milliseconds kRoomRetry{30000};

// A failure of the moment, or of the machine, that a new index would meet
// too. Any other (damaged pages, a constraint its own tables break, a table
// gone) may be the index's own.
bool not_the_index(const DbError& e) {
  switch (e.code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_FULL:
      return true;
    default:
      return false;
  }
}

std::string folder_of(const SharedDb& db) {
  std::string folder = db.path().parent_path().string();
  return folder.empty() ? "." : folder;
}

}  // namespace

SearchIndexKeeper::SearchIndexKeeper(SharedDbPtr db, ConsoleLine print)
    : db_(std::move(db)),
      print_(std::move(print)),
      folder_(folder_of(*db_)),
      loop_("The pickers' search index could not be built (the pickers search the tables meanwhile)",
            milliseconds(0), [this] { return round(); }, print_) {}

IndexWork SearchIndexKeeper::work() {
  try {
    auto reader = db_->read();
    return search_index_work(reader.db());
  } catch (const DbError&) {
    return IndexWork{};
  }
}

milliseconds SearchIndexKeeper::round() {
  if (idle_) {
    uint64_t now = db_->write_generation(), faults = db_->index_faults();
    bool wrote = now != seen_ || faults != faults_seen_;
    seen_ = now;
    faults_seen_ = faults;
    if (!wrote && !marked_) return kLook;
    // Rows marked while the desk writes are taken once it pauses, or
    // once there are a batch of them: a batch costs about what one row
    // does, and a search reads marked rows from the tables meanwhile.
    IndexWork w = work();
    marked_ = w.marked > 0;
    if (w.built && (w.marked == 0 || (wrote && w.marked < kMarksPerStep))) return kLook;
    idle_ = false;
  }
  return step();
}

milliseconds SearchIndexKeeper::step() {
  IndexStep step;
  try {
    step = search_index_step(*db_, progress_);
  } catch (const CmdError&) {  // writes held while start-up checks the file
    return kLook;
  } catch (const DbError& e) {
    if (!not_the_index(e) && !remade_) {
      // An index the engine cannot use is made again, once: a file damaged
      // elsewhere fails again, and is said.
      remade_ = true;
      progress_.drop_passes();
      make_search_index_again(*db_);
      progress_.checked = true;
      return kBreath;
    }
    throw;
  }
  switch (step) {
    case IndexStep::More:
      return kBreath;
    case IndexStep::NoRoom:
      if (!said_room_)
        print_("The pickers' search index waits for room on the disk of " + folder_ + " (" +
               std::to_string(progress_.free_seen >> 20) + " MiB free). The pickers search the tables meanwhile.");
      said_room_ = true;
      return kRoomRetry;
    case IndexStep::Done:
      said_room_ = remade_ = false;
      idle_ = true;
      marked_ = false;
      seen_ = db_->write_generation();
      faults_seen_ = db_->index_faults();
      return kLook;
  }
  return kLook;
}

}  // namespace kestrova
