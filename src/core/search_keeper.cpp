#include "core/search_keeper.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>

#include "core/disk_space.h"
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
constexpr milliseconds kFailureRetry{60000};

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool disk_full(const DbError& e) { return (e.code & 0xff) == SQLITE_FULL; }

}  // namespace

SearchIndexKeeper::SearchIndexKeeper(SharedDbPtr db, Print print)
    : db_(std::move(db)), print_(print ? std::move(print) : print_line), thread_([this] { run(); }) {}

SearchIndexKeeper::~SearchIndexKeeper() {
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool SearchIndexKeeper::pause(milliseconds ms) {
  std::unique_lock<std::mutex> g(m_);
  return !cv_.wait_for(g, ms, [this] { return stop_; });
}

IndexWork SearchIndexKeeper::work() {
  try {
    auto reader = db_->read();
    return search_index_work(reader.db());
  } catch (const DbError&) {
    return IndexWork{};
  }
}

void SearchIndexKeeper::run() {
  bool checked = false, said_room = false, said_failure = false, idle = false, marked = false;
  uint64_t seen = 0;
  std::string folder = db_->path().parent_path().string();
  if (folder.empty()) folder = ".";
  for (;;) {
    if (idle) {
      if (!pause(kLook)) return;
      uint64_t now = db_->write_generation();
      bool wrote = now != seen;
      seen = now;
      if (!wrote && !marked) continue;
      // Rows marked while the desk writes are taken once it pauses, or
      // once there are a batch of them: a batch costs about what one row
      // does, and a search reads marked rows from the tables meanwhile.
      IndexWork w = work();
      marked = w.marked > 0;
      if (w.built && (w.marked == 0 || (wrote && w.marked < kMarksPerStep))) continue;
      idle = false;
    }
    IndexStep step;
    try {
      step = search_index_step(*db_, checked);
    } catch (const CmdError&) {  // writes held while start-up checks the file
      if (!pause(kLook)) return;
      continue;
    } catch (const DbError& e) {
      if (!disk_full(e)) {
        if (!said_failure)
          print_("The pickers' search index could not be built: " + std::string(e.what()) +
                 ". The pickers search the tables meanwhile; it is tried again in a minute.");
        said_failure = true;
        if (!pause(kFailureRetry)) return;
        continue;
      }
      step = IndexStep::NoRoom;
    }
    switch (step) {
      case IndexStep::More:
        if (!pause(kBreath)) return;
        break;
      case IndexStep::NoRoom:
        if (!said_room)
          print_("The pickers' search index waits for room on the disk of " + folder + " (" +
                 std::to_string(free_disk_space(folder) >> 20) +
                 " MiB free). The pickers search the tables meanwhile.");
        said_room = true;
        if (!pause(kRoomRetry)) return;
        break;
      case IndexStep::Done:
        said_room = said_failure = false;
        idle = true;
        marked = false;
        seen = db_->write_generation();
        break;
    }
  }
}

}  // namespace kestrova
