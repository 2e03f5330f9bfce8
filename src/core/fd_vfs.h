// SQLite over a file that is already open: a database that has no name (a
// copy being made, a decrypted backup) is read and written through its
// descriptor. Only the main database goes through the descriptor; temporary
// files are the system's. Nothing is locked and no journal or WAL is kept
// beside it, so such a file belongs to one connection at a time, or to
// readers only, and its writers run with journal_mode = OFF.
#pragma once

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

}  // namespace kestrova
