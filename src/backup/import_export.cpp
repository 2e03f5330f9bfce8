/*
 * Gives the administrator two commands: one writes the database to a chosen file, the other
 * replaces the live database with such a file. Both check the session first, then ask for a path,
 * and only then hand over to the snapshot or live-copy code, so a cancelled dialog changes
 * nothing. An import passes the session map along, so that users missing from the new data are
 * signed out.
 */
#include "backup/import_export.h"

#include <sys/stat.h>

#include <cstdio>

#include "backup/live_copy.h"
#include "backup/snapshot.h"
#include "core/audit.h"
#include "core/errors.h"
#include "core/permission.h"
#include "core/write_frame.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr size_t kLongestFileName = 255;

const std::vector<FileFilter>& database_filter() {
  static const std::vector<FileFilter> f{{"SQLite Database", {"db", "sqlite"}}};
  return f;
}

Dialogs& dialogs(CommandContext& c) {
  if (!c.app || !c.app->dialogs) throw CmdError("File dialog is not available");
  return *c.app->dialogs;
}

json export_database(CommandContext& c, const Args& a) {
  std::string user = check_permission(*c.state, a.text("sessionToken"), {kAdmin});
  SharedDb& db = *c.state->db;
  struct stat st;
  // Looked at before the dialog, so nobody picks a name for an export that has no source.
  if (::stat(db.path().c_str(), &st) != 0) throw CmdError("Database file does not exist.");

  // The dialog is shown with no lock held, so the clinic goes on meanwhile.
  auto chosen = dialogs(c).save_file("", database_filter(), "kestrova_backup.db");
  if (!chosen || chosen->empty()) throw CmdError("Export cancelled by user.");
  // The 3 below is the length of ".db": a name of 252 bytes grows to 255, one of 253 stays as
  // typed.
  fs::path dest = *chosen;
  // A name typed without an extension gets the dialog's default one, when
  // the name can take it (a folder holds names of at most 255 bytes).
  if (!dest.has_extension() && dest.filename().string().size() + 3 <= kLongestFileName) dest += ".db";

  try {
    write_snapshot(db, dest);
  } catch (const SnapshotError& e) {
    throw CmdError(std::string("Failed to export database: ") + e.what());
  }
  {
    // Logged after the snapshot, so a failed export leaves no row claiming success. The lock
    // covers this row alone.
    auto l = db.lock();
    log_audit(l.db(), user, "export_database", "system", "Exported database backup to local filesystem");
  }
  return "Database exported successfully to " + quoted_path_text(dest.string());
}

json import_database(CommandContext& c, const Args& a) {
  check_permission(*c.state, a.text("sessionToken"), {kAdmin});
  auto chosen = dialogs(c).open_file("", database_filter());
  if (!chosen || chosen->empty()) throw CmdError("Import cancelled by user.");

  // Temporary files go beside the live one, in the private data folder.
  fs::path scratch = c.state->db->path().parent_path();
  // A bare file name has an empty parent path; its folder is the working directory.
  if (scratch.empty()) scratch = ".";
  // The last two texts are joined into refusals such as "The chosen file cannot be imported: ...".
  replace_live_database(*c.state->db, c.state->sessions.get(), *chosen, scratch,
                        {"Failed to open source backup database: ", "Import aborted.", "The chosen file", "imported"});
  return "Database imported successfully.";
}

}  // namespace

std::string quoted_path_text(const std::string& path) {
  std::string out = "\"";
  // Read as unsigned: where char is signed, bytes of 0x80 and up would be negative, pass the test
  // for control characters and be escaped. As it is, UTF-8 text goes through unchanged.
  for (unsigned char ch : path) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

// The argument name declared here is the one both handlers read through a.text().
CommandList import_export_commands() {
  return {
      {"export_database", {{"sessionToken", ArgKind::Text}}, Run::Sync, export_database},
      {"import_database", {{"sessionToken", ArgKind::Text}}, Run::Sync, import_database},
  };
}

}  // namespace kestrova
