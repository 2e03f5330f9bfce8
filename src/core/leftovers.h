// Work that a kill or a power cut may cut off at any moment (an import, a
// restore, an export, an attachment copy, an update, an installer's
// download) must leave nothing behind once the program has started again.
// What such work keeps under a name is held locked (flock) by the process
// doing it while it exists; the kernel lets go of the lock however the
// process ends, so a start tells what was abandoned from the work of a
// process still running, and removes only the former. A start removes
// only names of the forms the program gives its work (below), and never
// follows a note to anything else.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// Whether `name` is one the program gives its work in a folder: `prefix`
// followed by mkstemp's or mkdtemp's six letters or digits, or by the
// eight hexadecimal digits of a stand-in (stand_in_name), and then at most
// one of SQLite's "-journal", "-wal" or "-shm".
bool is_work_name(std::string_view name, std::string_view prefix);

// The prefix of a stand-in's name (core/new_file's stand_in_name).
inline constexpr const char* kStandInPrefix = ".kestrova-";

// Holds the open file or folder `fd` for the work, for as long as `fd`
// stays open. False when another process holds it.
bool hold_for_work(int fd);

// Holds `fd`, the file the work has just made under `name`, as
// hold_for_work does, and answers whether `name` is still that file: a
// start may take the name in the moment before it is held, and the work
// then makes another. False, with errno, otherwise.
bool hold_new_name(int fd, const std::filesystem::path& name);

// Opens the folder `dir` and holds it: the descriptor to keep open while
// the work lasts (close it at the end), or -1.
int hold_folder_for_work(const std::filesystem::path& dir);
// The same for the entry at `path`, opened as a start opens what it may
// remove: -1 for one that cannot be (a link), which no start spares.
int hold_entry_for_work(const std::filesystem::path& path);

// Removes `path` (a file, or a folder with all it holds; a link as a link)
// unless a running process holds it. It is held here while it is removed,
// so work holding a name it has just made finds the name gone.
void remove_if_abandoned(const std::filesystem::path& path);

// The same for every entry of `dir` that is this user's and whose name is
// a work name of `prefix` (is_work_name).
void remove_abandoned(const std::filesystem::path& dir, std::string_view prefix);

// Which file an entry is, with its size and the time of its last write:
// equal only for the same file, not written since (so a new file that
// happens to get a freed file's inode number is told apart).
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t written_s = 0, written_ns = 0;
  bool operator==(const FileVersion&) const = default;
};
// The entry at `path` itself (a link is not followed); none when there is
// none.
std::optional<FileVersion> file_version(const std::filesystem::path& path);
// The open file `fd`.
std::optional<FileVersion> file_version(int fd);

// A companion (-wal, -shm, -journal) of the database `database`, moved
// from `from` to a stand-in name while `copy` is given the database's name.
struct MovedAside {
  std::filesystem::path from, database;
  FileVersion copy;
  std::optional<FileVersion> database_was;  // named `database` when it was moved; none when there was none
};

// A file given a name outside the folders that start-up looks through (a
// copy being made in a folder the user chose): a note in `notes_dir` names
// it while the work lasts, so the next start removes the file if the work
// was cut off. The note goes when this does; the file it names does not.
class WorkNote {
 public:
  WorkNote() = default;
  // `named` must be a stand-in's name (stand_in_name): the next start
  // removes no other. Throws std::system_error when the note cannot be
  // written.
  WorkNote(const std::filesystem::path& notes_dir, const std::filesystem::path& named);
  // A companion moved aside to `named`: the next start puts it back under
  // its name while the database is still the one it belonged to, removes it
  // once the copy has taken the database's name, and otherwise leaves it.
  WorkNote(const std::filesystem::path& notes_dir, const std::filesystem::path& named, const MovedAside& aside);
  ~WorkNote();
  WorkNote(WorkNote&& o) noexcept : note_(std::move(o.note_)), fd_(o.fd_) { o.fd_ = -1; }
  WorkNote& operator=(WorkNote&& o) noexcept;
  WorkNote(const WorkNote&) = delete;
  WorkNote& operator=(const WorkNote&) = delete;

 private:
  void write(const std::filesystem::path& notes_dir, const std::string& text);
  void drop();
  std::filesystem::path note_;
  int fd_ = -1;
};

// At start, for every note of an ended process: the stand-in it names is
// removed (a companion is put back or removed as its note says), and the
// note itself. A note naming anything but a stand-in (another name, a path
// with "..", a link, a folder, another user's file) removes nothing.
void remove_noted_work(const std::filesystem::path& notes_dir);

}  // namespace kestrova
