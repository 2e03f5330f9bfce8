#include "backup/cloud_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "backup/backup_file.h"
#include "backup/cloud_link.h"
#include "backup/live_copy.h"
#include "core/errors.h"
#include "link/envelope.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// The body goes to `path` as it arrives; the file is made only once the
// answer is known to be a 2xx one, so a refusal writes nothing to disk.
class DownloadFile {
 public:
  explicit DownloadFile(fs::path path) : path_(std::move(path)) {}
  ~DownloadFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool create() {
    if (fd_ >= 0) return true;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      return false;
    }
    ::fchmod(fd_, 0600);
    return true;
  }

  bool write(std::string_view piece) {
    if (!create()) return false;
    while (!piece.empty()) {
      ssize_t w = ::write(fd_, piece.data(), piece.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        error_ = std::strerror(errno);
        return false;
      }
      piece.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }

  bool close() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) {
      error_ = std::strerror(errno);
      return false;
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  fs::path path_;
  int fd_ = -1;
  std::string error_;
};

bool is_2xx(long status) { return status >= 200 && status <= 299; }

void download(HttpClient& client, const std::string& url, const fs::path& dest) {
  DownloadFile file(dest);
  HttpResult r = client.stream("GET", url, {}, nullptr, [&](long status, std::string_view piece) {
    return is_2xx(status) ? file.write(piece) : true;
  });
  if (!file.error().empty()) throw CmdError(file.error());
  if (!r) {
    long status = r.status_seen;
    if (status == 0)
      throw CmdError("Download failed. Please check your internet connection. (Details: " +
                     transport_failure(url, r.error) + ")");
    if (!is_2xx(status)) throw CmdError("Download failed with status: " + status_text(status));
    // The answer began and its body broke off: what arrived stays.
    file.create();
    throw CmdError(r.error);
  }
  if (!r->success()) throw CmdError("Download failed with status: " + status_text(r->status));
  if (!file.create() || !file.close()) throw CmdError(file.error());
}

}  // namespace

// The restore's two temporary files, removed however it ends: the second
// holds the clinic's data in clear.
struct RestoreFiles {
  fs::path downloaded, restored;
  ~RestoreFiles() {
    std::error_code ec;
    fs::remove(downloaded, ec);
    fs::remove(restored, ec);
  }
};

std::string restore_cloud_backup(const CloudWork& w, const std::string& clinic_name, const std::string& recovery_key) {
  std::lock_guard<std::mutex> one_at_a_time(cloud_work_lock());
  fs::path dir = w.data_dir.empty() ? fs::path(".") : w.data_dir;

  // The service picks the backup under the clinic's prefix.
  HttpClient client(cloud_http_limits());
  std::string url = request_presigned_url(client, "/api/backup/download", "prefix", cloud_prefix(clinic_name));
  RestoreFiles files{dir / kDownloadedFile, dir / kRestoreFile};
  download(client, url, files.downloaded);

  // The key is looked at only once the file is here.
  auto bytes = hex_decode(recovery_key);
  if (!bytes) throw CmdError("Invalid recovery key format");
  BackupKey key;
  bool right_length = bytes->size() == key.bytes.size();
  if (right_length) std::memcpy(key.bytes.data(), bytes->data(), key.bytes.size());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!right_length) throw CmdError("Invalid recovery key length (must be 64 hex characters)");

  // Decrypt the download into a fresh file; the key leaves memory at once.
  if (auto opened = open_backup_file(files.downloaded, files.restored, key); !opened) throw CmdError(opened.error);
  key.wipe();
  std::error_code ec;
  fs::remove(files.downloaded, ec);

  // The live database changes only here, in one complete copy of
  // the backup's rows under our own schema.
  replace_live_database(*w.db, files.restored, dir,
                        {"Failed to open downloaded database: ", "Restore aborted.", "The downloaded backup"});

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
