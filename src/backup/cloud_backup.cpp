#include "backup/cloud_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backup/backup_file.h"
#include "backup/cloud_link.h"
#include "backup/snapshot.h"
#include "core/clock.h"
#include "core/env_settings.h"
#include "core/errors.h"
#include "link/envelope.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// Streams the sealed file to the presigned address.
void upload(HttpClient& client, const std::string& url, const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CmdError(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    throw CmdError(why);
  }
  std::string read_error;
  HttpBodySource source{static_cast<uint64_t>(st.st_size), [&](char* buf, size_t n) -> long {
                          for (;;) {
                            ssize_t r = ::read(fd, buf, n);
                            if (r >= 0) return static_cast<long>(r);
                            if (errno == EINTR) continue;
                            read_error = "failed to read " + file.string() + ": " + std::strerror(errno);
                            return -1;
                          }
                        }};
  // Only Content-Length: a presigned address is signed for the bare body.
  HttpResult r = client.stream("PUT", url, {}, &source, HttpBodySink());
  ::close(fd);
  if (!r) throw CmdError("Upload error: " + transport_failure(url, read_error.empty() ? r.error : read_error));
  if (!r->success()) throw CmdError("Upload failed with status: " + status_text(r->status));
}

}  // namespace

std::mutex& recovery_key_lock() {
  static std::mutex m;
  return m;
}

std::string ensure_recovery_key(RecoveryKeyStore& keys) {
  std::lock_guard<std::mutex> one_maker(recovery_key_lock());
  SecretRead got = keys.read();
  if (got.kind == SecretRead::Kind::Found) return got.text;
  // An entry that exists but cannot be read is never replaced: backups
  // sealed under it could no longer be restored.
  if (got.kind == SecretRead::Kind::Failed) throw CmdError("Keyring error: " + got.text);
  std::string key;
  try {
    key = make_recovery_key();
  } catch (const std::exception& e) {
    throw CmdError(std::string("Failed to save key to OS keychain: ") + e.what());
  }
  if (auto saved = keys.write(key); !saved) throw CmdError("Failed to save key to OS keychain: " + saved.error);
  return key;
}

void run_cloud_backup(const CloudWork& w) {
  std::lock_guard<std::mutex> one_at_a_time(cloud_work_lock());

  // The key first: it stays even when a later step fails.
  std::string key_text = ensure_recovery_key(*w.keys);

  // The names the object is filed under.
  std::string device = cloud_device_part();
  std::string clinic = "UnknownClinic";
  ignore_failure<DbError>("the backup is filed under the name for no clinic", [&] {
    auto reader = w.db->read();
    clinic = default_clinic_name(reader.db());
  });

  // A consistent snapshot; the clinic goes on writing meanwhile.
  fs::path dir = w.data_dir.empty() ? fs::path(".") : w.data_dir;
  fs::path snapshot = dir / kCloudSnapshotFile;
  fs::path sealed = dir / kCloudSealedFile;
  std::error_code ec;
  fs::remove(snapshot, ec);
  try {
    write_snapshot(*w.db, snapshot);
  } catch (const std::exception& e) {
    throw CmdError(std::string("Failed to snapshot DB: ") + e.what());
  }

  // Seal it; the key bytes are wiped when `key` goes.
  {
    auto bytes = hex_decode(key_text);
    if (!bytes) throw CmdError("Invalid recovery key format");
    if (bytes->size() != 32) {
      OPENSSL_cleanse(bytes->data(), bytes->size());
      throw CmdError("Invalid recovery key length (must be 64 hex characters)");
    }
    BackupKey key;
    std::memcpy(key.bytes.data(), bytes->data(), 32);
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (auto sealing = seal_backup_file(snapshot, sealed, key); !sealing) throw CmdError(sealing.error);
  }

  // The backup's time is when the sealing finished.
  int64_t time = unix_seconds_or_fail();
  std::string name = cloud_object_name(clinic, device, time);

  // One client for the address request and the upload.
  HttpClient client(cloud_http_limits());
  std::string url = request_presigned_url(client, "/api/backup/upload", "fileName", name);
  upload(client, url, sealed);

  // Only a backup that reached the service removes its files.
  fs::remove(snapshot, ec);
  fs::remove(sealed, ec);

  // Recorded last, so the card shows a time only for a backup that is there.
  or_fail("Failed to update backup timestamp", [&] {
    auto lock = w.db->lock();
    lock->run("INSERT OR REPLACE INTO cloud_settings (id, last_backup_at) VALUES (1, ?1)", {time});
  });
}

std::chrono::seconds cloud_backup_period() { return std::chrono::seconds(env_setting(kCloudBackupS)); }

CloudBackupLoop::CloudBackupLoop(CloudWork work, std::chrono::milliseconds period)
    : work_(std::move(work)), period_(period), loop_("Cloud backup failed", period, [this] { return run(); }) {}

std::chrono::milliseconds CloudBackupLoop::run() {
  try {
    run_cloud_backup(work_);
    std::printf("Automated cloud backup successful!\n");
    std::fflush(stdout);
  } catch (const CmdError& e) {
    std::fprintf(stderr, "Cloud backup failed: %s\n", e.what());
  }
  return period_;
}

}  // namespace kestrova
