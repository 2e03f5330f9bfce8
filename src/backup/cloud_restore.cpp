#include "backup/cloud_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "backup/backup_file.h"
#include "backup/cloud_link.h"
#include "backup/live_copy.h"
#include "core/disk_space.h"
#include "core/errors.h"
#include "core/fd_io.h"
#include "core/log_room.h"
#include "core/new_file.h"
#include "link/envelope.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// The body goes into a file with no name in `dir` as it arrives; the file
// is made only once the answer is known to be a 2xx one, so a refusal
// writes nothing to disk.
class DownloadFile {
 public:
  explicit DownloadFile(fs::path dir) : dir_(std::move(dir)) {}

  bool create() {
    if (file_.is_open()) return true;
    try {
      file_ = NewFile::scratch(dir_);
    } catch (const std::system_error& e) {
      error_ = e.code().message();
      return false;
    }
    return true;
  }

  bool write(std::string_view piece) {
    if (!create()) return false;
    if (write_all(file_.fd(), piece.data(), piece.size())) return true;
    error_ = std::strerror(errno);
    return false;
  }

  // The whole download, read from its start.
  NewFile take() {
    ::lseek(file_.fd(), 0, SEEK_SET);
    return std::move(file_);
  }

  const std::string& error() const { return error_; }

 private:
  fs::path dir_;
  NewFile file_;
  std::string error_;
};

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// The download, refused before its first byte is kept when the disk
// cannot hold the backup it announces twice over (downloaded and
// decrypted) with the desk's room, and stopped when the disk comes down to
// that room meanwhile. `no_room` then holds why.
NewFile download(HttpClient& client, const std::string& url, const fs::path& dir, const ActRoom& room,
                 uint64_t page_size, std::optional<NoRoom>& no_room) {
  DownloadFile file(dir);
  uint64_t estimate = 0, received = 0, look_at = 0;
  std::optional<uint64_t> length;
  HttpResult r = client.stream("GET", url, {}, nullptr, [&](long status, std::string_view piece) {
    if (!is_2xx(status)) return true;
    try {
      if (!file.create()) return false;
      if (received == 0 && (length = client.announced_length())) {
        // Only what is sure refuses it here: the download and the backup
        // decrypted from it, side by side. The room named is the whole
        // restore's, the backup (and its clean copy) taken to be as large
        // as the download.
        estimate = clinic_peak(room, *length, *length, *length, page_size);
        room.check(2 * *length, estimate);
      }
      received += piece.size();
      if (received >= look_at) {
        look_at = received + kRoomLookBytes;
        uint64_t still = (length ? room_left(*length, received) : 0) + kDeskRoom;
        if (free_disk_space(dir) < still)
          throw NoRoom(room.what(), room.free(), std::max(room.needed(estimate), room.needed_now(still)));
      }
    } catch (const NoRoom& e) {
      no_room = e;
      return false;
    }
    return file.write(piece);
  });
  if (no_room) return NewFile();
  if (!file.error().empty()) throw CmdError(file.error());
  if (!r) {
    long status = r.status_seen;
    if (status == 0)
      throw CmdError("Download failed. Please check your internet connection. (Details: " +
                     transport_failure(url, r.error) + ")");
    if (!is_2xx(status)) throw CmdError("Download failed with status: " + status_text(status));
    // The answer began and its body broke off.
    throw CmdError(r.error);
  }
  if (!r->success()) throw CmdError("Download failed with status: " + status_text(r->status));
  if (!file.create()) throw CmdError(file.error());
  return file.take();
}

}  // namespace

std::string restore_cloud_backup(const CloudWork& w, const std::string& clinic_name, const std::string& recovery_key) {
  std::lock_guard<std::mutex> one_at_a_time(cloud_work_lock());
  fs::path dir = w.data_dir.empty() ? fs::path(".") : w.data_dir;

  const CandidateWords words{"Failed to open downloaded database: ", "Restore aborted.", "The downloaded backup",
                            "restored"};

  // The service picks the backup under the clinic's prefix.
  HttpClient client(cloud_http_limits());
  std::string url = request_presigned_url(client, "/api/backup/download", "prefix", cloud_prefix(clinic_name));
  // The restore's room is reckoned from the disk as it was before the
  // download, the first thing it writes.
  ActRoom room(w.db->path(), "the clinic");
  uint64_t page_size = 4096;
  {
    auto lock = w.db->lock();
    page_size = static_cast<uint64_t>(one_int(lock.db(), "PRAGMA page_size"));
  }
  // The download and the decrypted backup have no names: however the
  // restore ends, a kill included, neither is left behind, and the
  // clinic's data never lies in clear under a name of its own.
  std::optional<NoRoom> no_room;
  NewFile downloaded = download(client, url, dir, room, page_size, no_room);
  if (no_room) throw CmdError(no_room_text(words, *no_room));

  // The key is looked at only once the file is here.
  auto bytes = hex_decode(recovery_key);
  if (!bytes) throw CmdError("Invalid recovery key format");
  BackupKey key;
  bool right_length = bytes->size() == key.bytes.size();
  if (right_length) std::memcpy(key.bytes.data(), bytes->data(), key.bytes.size());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!right_length) throw CmdError("Invalid recovery key length (must be 64 hex characters)");

  // Decrypt the download into a fresh file; the key leaves memory at once.
  NewFile restored;
  try {
    restored = NewFile::scratch(dir);
  } catch (const std::system_error& e) {
    throw CmdError("Failed to create restore file: " + e.code().message());
  }
  if (auto opened = open_backup_file(downloaded.fd(), restored.fd(), key); !opened) throw CmdError(opened.error);
  key.wipe();
  downloaded = NewFile();

  // The live database changes only here, in one complete copy of
  // the backup's rows under our own schema. The decrypted backup is the
  // candidate's, which gives its room back once that copy is built.
  std::optional<CandidateFile> candidate;
  try {
    candidate.emplace(std::move(restored));
  } catch (const DbError& e) {
    throw CmdError(words.open_failed + e.what());
  }
  replace_live_database(*w.db, w.sessions.get(), *candidate, dir, words, room);
  candidate.reset();

  // The key that opened this backup is the installation's key from now
  // on. The data is already replaced, so a store that refuses it does not
  // turn the restore into a failure: the administrator is told to keep the
  // key, which the next backups will not be sealed with.
  std::lock_guard<std::mutex> no_key_made_meanwhile(recovery_key_lock());
  if (auto saved = w.keys->write(recovery_key); !saved)
    return "Restored. The recovery key could not be saved to the keyring: " + saved.error + "; keep it safe yourself.";
  return "";
}

}  // namespace kestrova
