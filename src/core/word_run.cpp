#include "core/word_run.h"

#include <sqlite3.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "core/db.h"

namespace kestrova {

namespace {

// Read back from the file this much at a time, and written to it.
constexpr size_t kReadPiece = size_t{1} << 20;
constexpr size_t kSpillPiece = size_t{1} << 20;
// The most bytes a record takes: two lengths, a word, a varint.
constexpr size_t kMostRecord = 2 + 255 + 10;

// A record: how many bytes the word shares with the word before, how many
// follow (one byte each), those bytes, and the rowid as an unsigned varint
// (less the rowid before it when the word is the same).
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The varint at `p`, or false when the bytes before `end` do not hold it whole.
bool get_varint(const char*& p, const char* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    auto b = static_cast<unsigned char>(*p++);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// A failure of the file, as the engine's would read: a full disk as one.
[[noreturn]] void failed(const SpillFile& file, int err) {
  throw DbError("the search index's words: " + file.error(), err == ENOSPC ? SQLITE_FULL : SQLITE_IOERR);
}

}  // namespace

void WordRun::add(std::string_view word, int64_t id) {
  if (word.size() > 255 || id < 0) throw DbError("a word of the search index that cannot be kept: " + std::string(word));
  size_t shared = 0;
  while (shared < word.size() && shared < word_.size() && word[shared] == word_[shared]) ++shared;
  bool same = shared == word.size() && shared == word_.size() && !first_;
  first_ = false;
  mem_ += static_cast<char>(shared);
  mem_ += static_cast<char>(word.size() - shared);
  mem_.append(word.substr(shared));
  put_varint(mem_, static_cast<uint64_t>(same ? id - id_ : id));
  word_.assign(word);
  id_ = id;
  if (mem_.size() >= memory_) spill();
}

// A megabyte at a time, each asking for its room first: a disk that
// fills while a run spills loses it a megabyte at most.
void WordRun::spill() {
  if (!file_.is_open() && !file_.open(folder_)) failed(file_, errno);
  for (size_t at = 0; at < mem_.size(); at += kSpillPiece) {
    std::string_view piece = std::string_view(mem_).substr(at, kSpillPiece);
    if (room_) room_(piece.size());
    if (!file_.append(piece)) failed(file_, errno);
  }
  mem_.clear();
}

void WordRun::finish() {
  if (file_.is_open() && !mem_.empty()) spill();
  at_ = 0;
  word_.clear();
  id_ = 0;
  first_ = true;
}

// The next piece of the file after what is left of mem_; false at its end.
bool WordRun::fill() {
  if (!file_.is_open()) return false;
  mem_.erase(0, at_);
  at_ = 0;
  size_t kept = mem_.size();
  mem_.resize(kept + kReadPiece);
  long n = file_.read_at(read_at_, mem_.data() + kept, kReadPiece);
  if (n < 0) failed(file_, errno);
  mem_.resize(kept + static_cast<size_t>(n));
  read_at_ += static_cast<uint64_t>(n);
  return n > 0;
}

bool WordRun::next(std::string_view& word, int64_t& id) {
  for (;;) {
    // A record is read only once it is whole in mem_ (or the run ends).
    if (mem_.size() - at_ >= kMostRecord || (!file_.is_open() || read_at_ == file_.size())) {
      if (at_ >= mem_.size()) {
        if (!fill()) return false;
        continue;
      }
      const char* p = mem_.data() + at_;
      const char* end = mem_.data() + mem_.size();
      if (end - p < 2) throw DbError("the search index's words are cut short");
      size_t shared = static_cast<unsigned char>(p[0]), more = static_cast<unsigned char>(p[1]);
      p += 2;
      if (static_cast<size_t>(end - p) < more || shared > word_.size()) throw DbError("the search index's words are cut short");
      bool same = more == 0 && shared == word_.size() && !first_;
      word_.resize(shared);
      word_.append(p, more);
      p += more;
      uint64_t v = 0;
      if (!get_varint(p, end, v)) throw DbError("the search index's words are cut short");
      id_ = same ? id_ + static_cast<int64_t>(v) : static_cast<int64_t>(v);
      first_ = false;
      at_ = static_cast<size_t>(p - mem_.data());
      word = word_;
      id = id_;
      return true;
    }
    if (!fill()) return false;
  }
}

// --- WordSorter -------------------------------------------------------------

namespace {

bool after(const std::string_view& a_word, int64_t a_id, const std::string_view& b_word, int64_t b_id) {
  int c = a_word.compare(b_word);
  return c > 0 || (c == 0 && a_id > b_id);
}

}  // namespace

void WordSorter::add(std::string_view word, int64_t id) {
  if (word.size() > 255 || id < 0) throw DbError("a word of the search index that cannot be kept: " + std::string(word));
  pairs_.push_back({static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(word.size()), id});
  arena_.append(word);
  if (arena_.size() + pairs_.size() * sizeof(Pair) >= memory_) sort_piece();
}

// The pairs taken so far, sorted, become a run.
void WordSorter::sort_piece() {
  if (pairs_.empty()) return;
  std::string_view arena = arena_;
  std::sort(pairs_.begin(), pairs_.end(), [&](const Pair& a, const Pair& b) {
    return after(arena.substr(b.at, b.size), b.id, arena.substr(a.at, a.size), a.id);
  });
  auto run = std::make_unique<WordRun>(folder_, kept_ < memory_ ? memory_ - kept_ : 0, room_);
  for (const Pair& p : pairs_) run->add(arena.substr(p.at, p.size), p.id);
  run->finish();
  kept_ += run->in_memory();
  runs_.push_back(std::move(run));
  pairs_.clear();
  arena_.clear();
}

void WordSorter::push(size_t run) {
  Head h{{}, 0, run};
  if (!runs_[run]->next(h.word, h.id)) return;
  heads_.push_back(h);
  std::push_heap(heads_.begin(), heads_.end(),
                 [](const Head& a, const Head& b) { return after(a.word, a.id, b.word, b.id); });
}

void WordSorter::finish() {
  sort_piece();
  std::vector<Pair>().swap(pairs_);
  std::string().swap(arena_);
  for (size_t r = 0; r < runs_.size(); ++r) push(r);
}

bool WordSorter::next(std::string_view& word, int64_t& id) {
  auto least_first = [](const Head& a, const Head& b) { return after(a.word, a.id, b.word, b.id); };
  // The run given last moves on only now: what it gave stayed valid until
  // this call.
  if (given_ != SIZE_MAX) push(given_);
  given_ = SIZE_MAX;
  if (heads_.empty()) return false;
  std::pop_heap(heads_.begin(), heads_.end(), least_first);
  Head h = heads_.back();
  heads_.pop_back();
  word = h.word;
  id = h.id;
  given_ = h.run;
  return true;
}

}  // namespace kestrova
