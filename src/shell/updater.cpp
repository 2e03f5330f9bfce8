#include "shell/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base64.h"
#include "core/disk_space.h"
#include "core/http_client.h"
#include "core/http_download.h"
#include "core/leftovers.h"
#include "core/minisign.h"
#include "core/temp_dir.h"
#include "core/version.h"
#include "link/json_reader.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

std::string member_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A reader of a release package: a gzip'd tar.
struct ArchiveReader {
  archive* a = archive_read_new();
  ArchiveReader() {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  ~ArchiveReader() { archive_read_free(a); }
};
struct ArchiveWriter {
  archive* a = archive_write_disk_new();
  ~ArchiveWriter() { archive_write_free(a); }
};

Status unpack(const fs::path& archive_path, const fs::path& into) {
  auto failed = [](const std::string& text) { return Status::fail(text); };
  auto refused = [](const std::string& text) { return Status::fail(ErrorKind::BadInput, text); };
  ArchiveReader in;
  ArchiveWriter out;
  // The archive is signed, but it still may not write outside its folder:
  // names are checked here, and the writer refuses ".." and symbolic links
  // on the way.
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return failed(std::string("Failed to open update package: ") + archive_error_string(in.a));
  const std::string unpack_failed = "Failed to unpack update: ";
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(in.a, &entry)) == ARCHIVE_OK) {
    fs::path name = archive_entry_pathname(entry);
    bool escapes = name.empty() || name.is_absolute();
    for (const auto& part : name) escapes = escapes || part == "..";
    if (escapes) return refused(unpack_failed + "unsafe path " + name.string());
    // Folders and plain files only. A link, symbolic or hard, could put the
    // program or its data anywhere on the system; a device or a FIFO has no
    // place in a release. One such entry refuses the whole package, and
    // nothing has been switched in yet.
    auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
      return refused("Update refused: the package holds a link or special file: " + name.string());
    // Nor does it need set-user-id or set-group-id bits.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, (into / name).c_str());
    if (archive_write_header(out.a, entry) != ARCHIVE_OK) return failed(unpack_failed + archive_error_string(out.a));
    const void* buf;
    size_t size;
    la_int64_t offset;
    int r;
    while ((r = archive_read_data_block(in.a, &buf, &size, &offset)) == ARCHIVE_OK)
      if (archive_write_data_block(out.a, buf, size, offset) != ARCHIVE_OK)
        return failed(unpack_failed + archive_error_string(out.a));
    if (r != ARCHIVE_EOF) return failed(unpack_failed + archive_error_string(in.a));
    if (archive_write_finish_entry(out.a) != ARCHIVE_OK) return failed(unpack_failed + archive_error_string(out.a));
  }
  if (rc != ARCHIVE_EOF) return failed(unpack_failed + archive_error_string(in.a));
  return Status::ok();
}

// The most a package may unpack to.
constexpr uint64_t kMaxUnpackedBytes = uint64_t(1) << 30;

// What `archive` unpacks to, by the sizes its entries declare: a signed
// package of 9 MB can still hold gigabytes of zeros.
Result<uint64_t> unpacked_size(const fs::path& archive_path) {
  ArchiveReader in;
  if (archive_read_open_filename(in.a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return Result<uint64_t>::fail(std::string("Failed to open update package: ") + archive_error_string(in.a));
  uint64_t total = 0;
  archive_entry* entry = nullptr;
  int rc;
  // Each next header skips the entry's data unread.
  while ((rc = archive_read_next_header(in.a, &entry)) == ARCHIVE_OK) {
    la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (size > 0) total = static_cast<uint64_t>(size) > UINT64_MAX - total ? UINT64_MAX : total + size;
  }
  if (rc != ARCHIVE_EOF)
    return Result<uint64_t>::fail(std::string("Failed to unpack update: ") + archive_error_string(in.a));
  return Result<uint64_t>::ok(total);
}

// A package is unpacked only when it fits: at most 1 GiB, and at most the
// disk's free space less the 1 GiB that must stay free (a full disk would
// fail the clinic's own writes meanwhile).
Status room_to_unpack(const fs::path& archive, const fs::path& folder) {
  auto size = unpacked_size(archive);
  if (!size) return Status::fail(size);
  auto mib = [](uint64_t bytes) { return std::to_string(bytes / (1 << 20) + (bytes % (1 << 20) != 0)); };
  if (*size > kMaxUnpackedBytes)
    return Status::fail(ErrorKind::BadInput, "Update refused: the package unpacks to " + mib(*size) +
                                                 " MiB, more than the 1 GiB an update may take");
  if (uint64_t room = usable_disk_space(folder); *size > room)
    return Status::fail(ErrorKind::Conflict, "Update refused: the package unpacks to " + mib(*size) +
                                                 " MiB, and the disk has only " + mib(room) +
                                                 " MiB free beyond the 1 GiB that must stay free");
  return Status::ok();
}

Result<fs::path> make_temp_folder(const fs::path& parent, const std::string& prefix) {
  auto made = make_private_folder(parent, prefix);
  if (!made) return Result<fs::path>::fail("Failed to create temp folder: " + made.error);
  return made;
}

// The update's folders: the download's in the temp folder, the unpacked
// package's beside the program.
constexpr const char* kDownloadFolderPrefix = "kestrova-release-";
std::string unpack_folder_prefix(const fs::path& install_dir) { return "." + install_dir.filename().string() + "-update-"; }

// Removes a folder, and all it holds, when it goes out of scope. Held
// meanwhile, so a start of another process leaves it to this one.
struct RemovedAtEnd {
  fs::path p;
  int held = hold_folder_for_work(p);
  ~RemovedAtEnd() {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (held >= 0) ::close(held);
  }
};

// A feed answer is a small JSON object.
constexpr size_t kMaxFeedBytes = 1 << 20;

// The name the release steps give a package (cpack's file name), which
// minisign writes into the signature's trusted comment.
std::string release_package_name(const std::string& version) {
  return "kestrova-" + version + "-" + kUpdatePlatform + ".tar.gz";
}

}  // namespace

Result<std::optional<Release>> read_release_feed(const std::string& body, const std::string& current) {
  using Read = Result<std::optional<Release>>;
  auto feed = parse_json(body, nullptr, false);
  if (!feed.is_object()) return Read::fail(ErrorKind::BadInput, "Failed to read the update feed: not a JSON object");
  const std::string not_found = std::string("Release for platform ") + kUpdatePlatform + " not found in the feed";
  Release r;
  r.version = member_text(feed, "version");
  r.notes = member_text(feed, "notes");
  r.pub_date = member_text(feed, "pub_date");
  if (!version_newer(r.version, current)) return Read::ok(std::nullopt);
  const nlohmann::json* entry = &feed;
  if (auto p = feed.find("platforms"); p != feed.end()) {
    auto e = p->is_object() ? p->find(kUpdatePlatform) : p->end();
    if (!p->is_object() || e == p->end() || !e->is_object()) return Read::fail(ErrorKind::NotFound, not_found);
    entry = &*e;
  }
  r.url = member_text(*entry, "url");
  r.signature = member_text(*entry, "signature");
  if (r.url.empty() || r.signature.empty()) return Read::fail(ErrorKind::NotFound, not_found);
  return Read::ok(std::move(r));
}

Status install_release_archive(const fs::path& archive, const fs::path& install_dir) {
  // A build folder holds far more than the program: never exchange it.
  if (fs::exists(install_dir / "CMakeCache.txt"))
    return Status::fail(ErrorKind::Conflict, "A development build is not updated in place");
  fs::path parent = install_dir.parent_path();
  if (Status room = room_to_unpack(archive, parent); !room) return room;
  auto staging = make_temp_folder(parent, unpack_folder_prefix(install_dir));
  if (!staging) return Status::fail(staging);
  // Removed whatever happens: after the exchange it holds the previous
  // program, which the running process keeps open until it restarts.
  RemovedAtEnd removed{*staging};
  if (Status unpacked = unpack(archive, *staging); !unpacked) return unpacked;
  if (!fs::is_regular_file(fs::symlink_status(*staging / "kestrova")))
    return Status::fail(ErrorKind::BadInput, "The update package holds no kestrova program");
  if (::renameat2(AT_FDCWD, staging->c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0)
    return Status::fail("Failed to switch to the new version: " + std::string(std::strerror(errno)));
  return Status::ok();
}

void remove_update_leftovers(const fs::path& install_dir) {
  remove_abandoned(temp_dir(), kDownloadFolderPrefix);
  if (install_dir.has_filename()) remove_abandoned(install_dir.parent_path(), unpack_folder_prefix(install_dir));
}

Updater::Updater(std::string configured_feed, std::string configured_key, fs::path install_dir)
    : install_dir_(std::move(install_dir)) {
  // An update cut off at any moment (a kill, a power cut) leaves its
  // package and its unpacked copy behind; the next start removes them.
  remove_update_leftovers(install_dir_);
  const char* feed = std::getenv("KESTROVA_UPDATE_FEED");
  feed_ = feed && *feed ? feed : configured_feed;
  const char* key = std::getenv("KESTROVA_UPDATE_PUBKEY");
  key_ = key && *key ? key : configured_key;
}

Result<nlohmann::ordered_json> Updater::check() {
  using Checked = Result<nlohmann::ordered_json>;
  HttpClient client(HttpLimits::whole_request(std::chrono::seconds(30)));
  // A feed is a few hundred bytes: a larger answer is not read on.
  bool too_large = false;
  HttpResult r = download_small(client, feed_, kMaxFeedBytes, too_large);
  if (too_large) return Checked::fail(ErrorKind::BadInput, "The update feed's answer is larger than 1 MiB");
  if (!r) return Checked::fail("error sending request for url (" + feed_ + "): " + r.error);
  if (r->status == 204) return Checked::ok(nullptr);
  if (!r->success()) return Checked::fail("Update feed answered status " + std::to_string(r->status));
  auto read = read_release_feed(r->body, kVersion);
  if (!read) return Checked::fail(read);
  const std::optional<Release>& release = *read;
  {
    std::lock_guard<std::mutex> g(m_);
    pending_ = release;
  }
  if (!release) return Checked::ok(nullptr);
  nlohmann::ordered_json out;
  out["available"] = true;
  out["currentVersion"] = kVersion;
  out["version"] = release->version;
  out["date"] = release->pub_date;
  out["body"] = release->notes;
  return Checked::ok(std::move(out));
}

Status Updater::download_and_install() {
  std::optional<Release> release;
  {
    std::lock_guard<std::mutex> g(m_);
    release = pending_;
  }
  auto refused = [](const std::string& why) { return Status::fail(ErrorKind::BadInput, "Update refused: " + why); };
  if (!release) return Status::fail(ErrorKind::NotFound, "No update has been found to install");
  if (!version_newer(release->version, kVersion))
    return refused("version " + release->version + " is not newer than the running " + kVersion);
  if (key_.empty()) return Status::fail("No release key is configured");
  auto signature = base64_decode(release->signature);
  if (!signature) return Status::fail(ErrorKind::BadInput, "The release's signature is not valid Base64");

  // What the package was signed as, checked before it is downloaded: the
  // signed trusted comment names the file, and the release's file name
  // carries its version. So an older signed package offered under a newer
  // version (a roll-back to a known flaw) is refused.
  auto comment = minisign_trusted_comment(*signature, key_);
  if (!comment) return refused(comment.error);
  std::string expected = release_package_name(release->version);
  if (std::string signed_as = minisign_signed_file_name(*comment); signed_as != expected)
    return refused("the package offered as version " + release->version + " was signed " +
                   (signed_as.empty() ? "without a file name" : "as " + signed_as) + ", not as " + expected);

  HttpLimits limits{std::chrono::seconds(30), std::chrono::milliseconds(0), 1, std::chrono::seconds(60)};
  HttpClient client(limits);
  auto folder = make_temp_folder(temp_dir(), kDownloadFolderPrefix);
  if (!folder) return Status::fail(folder);
  RemovedAtEnd removed{*folder};
  // Streamed to a file in a private folder and verified from there: the
  // package is never held in memory, and never larger than 512 MiB.
  fs::path package = *folder / expected;
  FileDownload d = download_to_file(client, release->url, package);
  using Outcome = FileDownload::Outcome;
  switch (d.outcome) {
    case Outcome::Saved: break;
    case Outcome::Transport: return Status::fail("error sending request for url (" + release->url + "): " + d.error);
    case Outcome::Refused: return Status::fail("Update download answered status " + std::to_string(d.reply.status));
    case Outcome::CannotCreate:
    case Outcome::CannotWrite: return Status::fail("Failed to write update package: " + d.error);
    case Outcome::TooLarge: return refused("the package is larger than 512 MiB");
  }
  if (Status verified = minisign_verify_file(package, *signature, key_); !verified) return refused(verified.error);
  return install_release_archive(package, install_dir_);
}

}  // namespace kestrova
