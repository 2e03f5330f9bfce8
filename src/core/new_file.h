// A file being made: it has no name until it is complete and given one,
// so a kill at any moment leaves nothing behind (Linux's unnamed files,
// O_TMPFILE, linked into place at the end). Where a file system has no
// unnamed files (a FAT stick), the file is made under a short name of its
// own, held and noted for the next start (core/leftovers.h), and renamed
// into place. Made 0600. Each failure throws std::system_error with the
// system's reason.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/leftovers.h"

namespace kestrova {

// A short name of its own in `dir`, with `suffix`: with SQLite's "-journal"
// it stays well within any folder's limit, whatever the length of the names
// around it.
std::filesystem::path stand_in_name(const std::filesystem::path& dir, std::string_view suffix = "");

class NewFile {
 public:
  // A file that is never given a name (a decrypted backup, a copy read
  // once): unnamed in `dir`, or named and unlinked at once.
  static NewFile scratch(const std::filesystem::path& dir);
  // A file to be given a name in `dir` once complete. `notes_dir` is where
  // a named stand-in is noted (the data folder).
  static NewFile for_name(const std::filesystem::path& dir, const std::filesystem::path& notes_dir);

  NewFile() = default;
  ~NewFile();
  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&& o) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Which file it is, named or not, as written so far.
  FileVersion version() const;

  // Gives the file the name `target` in its folder, which must not exist
  // yet (errno EEXIST otherwise, and nothing changes).
  void name_as(const std::filesystem::path& target);
  // Gives the file the name `target` in its folder in one step, replacing
  // the file of that name if there is one.
  void put_over(const std::filesystem::path& target);
  // Flushes the content, and after naming the folder's entry, to disk.
  void sync();

 private:
  void close();
  std::filesystem::path dir_, notes_dir_;
  std::filesystem::path named_;  // the stand-in's name, when it has one
  WorkNote note_;
  int fd_ = -1;
};

// The -wal, -shm and -journal an older database left beside `dest`, moved
// aside under stand-in names while `copy` is given `dest`'s name: SQLite
// would read them into the copy. Each is held while it is aside, so no
// start removes it meanwhile, and noted in `notes_dir` with what the next
// start needs to settle it after a kill (put back while `dest` is still
// the older database, removed once it is the copy). A name too long to
// have a companion has none.
class CompanionsAside {
 public:
  // Throws std::system_error, with what it moved put back, when one cannot
  // be looked at, noted or moved.
  CompanionsAside(const std::filesystem::path& dest, const NewFile& copy, const std::filesystem::path& notes_dir);
  // Puts back what it still holds.
  ~CompanionsAside();
  CompanionsAside(const CompanionsAside&) = delete;
  CompanionsAside& operator=(const CompanionsAside&) = delete;

  // Back under their names: the copy could not be named.
  void put_back();
  // Gone: the copy has the name.
  void remove();

 private:
  struct Aside {
    std::filesystem::path from, to;
    WorkNote note;
    int held = -1;  // its descriptor, holding it while it is aside
  };
  std::vector<Aside> aside_;
};

}  // namespace kestrova
