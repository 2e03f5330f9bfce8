// SQLite over a file that is already open: a database that has no name (a
// copy being made, a decrypted backup) is read and written through its
// descriptor. Only the main database goes through the descriptor; temporary
// files are the system's, but for a connection held to a WriteBudget,
// whose temporary files are unnamed files of its own folder. Nothing is locked and no journal or WAL is kept
// beside it, so such a file belongs to one connection at a time, or to
// readers only, and its writers run with journal_mode = OFF.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kestrova {

// The URI under which Db::open reaches the file open as `fd` (the
// descriptor must stay open while a connection uses it; each connection
// holds a duplicate of its own). `query` is added after "&", e.g.
// "mode=ro&immutable=1".
std::string fd_database_uri(int fd, const std::string& query = "");

// Bytes 18 and 19 of a database header say 2 for a file in WAL mode. A
// file with no WAL beside it (a finished copy, a decrypted backup) is put
// in rollback-journal mode by writing 1 there, which is what SQLite itself
// writes when it leaves WAL mode. False when the header is not a
// database's or cannot be written.
bool set_rollback_header(int fd);

// A cap on what one connection may hold on the disk at once: the file it
// reaches through a descriptor and every temporary file it opens (a sort's
// spill while an index is built, a temporary table), which are made
// unnamed in `folder` so that they take the same disk. A write past it
// answers SQLITE_FULL. What a file holds is counted in whole 4 KiB blocks.
class WriteBudget {
 public:
  // At most `bytes` (UINT64_MAX: no cap).
  WriteBudget(uint64_t bytes, std::filesystem::path folder);
  ~WriteBudget();
  WriteBudget(const WriteBudget&) = delete;
  WriteBudget& operator=(const WriteBudget&) = delete;

  // As fd_database_uri, for a connection held to this budget. The budget
  // must outlive the connection.
  std::string uri(int fd, const std::string& query = "") const;
  // The most its files held at once.
  uint64_t most() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kestrova
