// (word, rowid)s written once, in (word, rowid) order, and read back once
// in the same order: in memory up to kRunMemory, past that in an unnamed
// private file (link/spill_file.h) whose pages are the page cache's, not
// the process's. Each word is kept as what it adds to the one before it,
// each rowid under the same word as what it adds to the one before, so a
// word many rows hold costs a byte or two a row. The search index keeps
// its sorted pass's words so, so that the pass's read of the database ends
// before they go in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "link/spill_file.h"

namespace kestrova {

inline constexpr size_t kRunMemory = size_t{16} << 20;

// Asked before bytes go to a run's file, with their count; throws to keep
// them out (a disk whose room is not the run's to take).
using RoomCheck = std::function<void(uint64_t bytes)>;

class WordRun {
 public:
  // Where the file goes when the run outgrows `memory` bytes, and what
  // each write to it asks first (nothing when none is given).
  explicit WordRun(std::filesystem::path folder, size_t memory = kRunMemory, RoomCheck room = {})
      : folder_(std::move(folder)), memory_(memory), room_(std::move(room)) {}

  // In (word, rowid) order, each once, rowids not negative, words at most
  // 255 bytes. Throws DbError when the file cannot be made or written (a
  // full disk), or what the room check throws.
  void add(std::string_view word, int64_t id);
  // Done writing: from now on, read.
  void finish();
  // The bytes it keeps in memory.
  size_t in_memory() const { return mem_.size(); }
  // The next (word, rowid), or false at the end; `word` stays valid until
  // the next call. Throws DbError when the file cannot be read.
  bool next(std::string_view& word, int64_t& id);

 private:
  void spill();
  bool fill();

  std::filesystem::path folder_;
  size_t memory_;
  RoomCheck room_;
  std::string mem_;  // what is not in the file, or the piece of it being read
  SpillFile file_;
  uint64_t read_at_ = 0;  // in the file
  size_t at_ = 0;         // in mem_
  std::string word_;      // the last word written or read
  int64_t id_ = 0;        // and its last rowid
  bool first_ = true;     // no record read yet
};

// (word, rowid)s taken in any order and given back in (word, rowid) order:
// sorted a few megabytes at a time, each piece kept as a WordRun (in
// memory while all of them keep under `memory` there, else in files), and
// the pieces merged as they are read. Its memory stays near `memory` and a
// megabyte a piece being read, whatever the count.
class WordSorter {
 public:
  explicit WordSorter(std::filesystem::path folder, size_t memory = kRunMemory, RoomCheck room = {})
      : folder_(std::move(folder)), memory_(memory), room_(std::move(room)) {}

  // Each (word, rowid) once. Throws as WordRun::add does.
  void add(std::string_view word, int64_t id);
  void finish();
  // As WordRun::next, in (word, rowid) order.
  bool next(std::string_view& word, int64_t& id);

 private:
  struct Pair {
    uint32_t at, size;  // of the word in arena_
    int64_t id;
  };
  struct Head {
    std::string_view word;
    int64_t id;
    size_t run;
  };
  void sort_piece();
  void push(size_t run);

  std::filesystem::path folder_;
  size_t memory_;
  RoomCheck room_;  // each run's
  std::string arena_;
  std::vector<Pair> pairs_;
  std::vector<std::unique_ptr<WordRun>> runs_;
  size_t kept_ = 0;          // bytes the runs keep in memory
  std::vector<Head> heads_;  // a heap, least first
  size_t given_ = SIZE_MAX;  // the run whose head was given last
};

}  // namespace kestrova
