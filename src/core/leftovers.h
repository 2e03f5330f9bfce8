// Work that a kill or a power cut may cut off at any moment (an import, a
// restore, an export, an attachment copy, an update) must leave nothing
// behind once the program has started again. What such work keeps under a
// name is held locked (flock) by the process doing it while it exists; the
// kernel lets go of the lock however the process ends, so a start tells
// what was abandoned from the work of a process still running, and removes
// only the former.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova {

// Opens the folder `dir` and holds it: the descriptor to keep open while
// the work lasts (close it at the end), or -1.
int hold_folder_for_work(const std::filesystem::path& dir);

// Removes `path` (a file, or a folder with all it holds; a link as a link)
// unless a running process holds it.
void remove_if_abandoned(const std::filesystem::path& path);

// The same for every entry of `dir` whose name starts with `prefix`.
void remove_abandoned(const std::filesystem::path& dir, std::string_view prefix);

// A file given a name outside the folders that start-up looks through (a
// copy being made in a folder the user chose): a note in `notes_dir` names
// it while the work lasts, so the next start removes the file if the work
// was cut off. The note goes when this does; the file it names does not.
class WorkNote {
 public:
  WorkNote() = default;
  // Throws std::system_error when the note cannot be written.
  WorkNote(const std::filesystem::path& notes_dir, const std::filesystem::path& named);
  ~WorkNote();
  WorkNote(WorkNote&& o) noexcept : note_(std::move(o.note_)), fd_(o.fd_) { o.fd_ = -1; }
  WorkNote& operator=(WorkNote&& o) noexcept;
  WorkNote(const WorkNote&) = delete;
  WorkNote& operator=(const WorkNote&) = delete;

 private:
  void drop();
  std::filesystem::path note_;
  int fd_ = -1;
};

// At start: every file that a note of an ended process names, and the
// notes themselves.
void remove_noted_work(const std::filesystem::path& notes_dir);

}  // namespace kestrova
