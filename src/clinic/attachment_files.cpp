#include "clinic/attachment_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "clinic/attachment_names.h"
#include "core/base64.h"
#include "core/disk_space.h"
#include "core/errors.h"
#include "core/fd_io.h"
#include "core/new_file.h"
#include "core/payloads.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void copy_failed(int err) { throw CmdError(std::string("Failed to copy file: ") + std::strerror(err)); }

// The file being staged, in the record's folder: it has no name until it
// is placed. (Where the file system has no unnamed files, a stand-in name
// is noted in the data folder, two folders up, for the next start.)
NewFile open_staged(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw CmdError("Failed to create directory: " + ec.message());
  try {
    return NewFile::for_name(dir, dir.parent_path().parent_path());
  } catch (const std::system_error& e) {
    copy_failed(e.code().value());
  }
}

// Flushes the copy to disk.
void finish(NewFile& file, bool ok, int err) {
  if (!ok) copy_failed(err);
  try {
    file.sync();
  } catch (const std::system_error& e) {
    copy_failed(e.code().value());
  }
}

constexpr const char* kNoSpace =
    "Not enough free disk space for the chosen file: at least 1 GiB must stay free after copying it.";
constexpr const char* kChangedWhileCopied =
    "The chosen file changed while it was being copied; nothing was attached.";

}  // namespace

StagedFile StagedFile::copy_of(const fs::path& source, const fs::path& dir,
                               const std::function<void(uint64_t size)>& check_size) {
  SourceFile in(source);
  if (in.state() == SourceFile::State::NotRegular)
    throw CmdError("The chosen file is not a regular file: " + source.string());
  if (in.state() != SourceFile::State::Open) copy_failed(in.error());
  const struct stat seen = in.status();
  uint64_t size = static_cast<uint64_t>(seen.st_size);
  if (check_size) check_size(size);
  if (size > usable_disk_space(dir)) throw CmdError(kNoSpace);
  NewFile out = open_staged(dir);
  char buf[1 << 16];
  bool ok = true;
  int err = 0;
  uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in.fd(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false, err = errno;
      break;
    }
    // The checks above were made on the size seen at the start: a file
    // that keeps growing (a log being written) is not followed past it.
    copied += static_cast<uint64_t>(n);
    if (copied > size) break;
    if (!write_all(out.fd(), buf, static_cast<size_t>(n))) {
      ok = false, err = errno;
      break;
    }
  }
  // Cut short (truncated meanwhile), grown past its size, or written to
  // while it was read: the copy would match neither the file before nor
  // the file after.
  struct stat after;
  if (ok && (copied != size || ::fstat(in.fd(), &after) != 0 || after.st_size != seen.st_size ||
             after.st_mtim.tv_sec != seen.st_mtim.tv_sec || after.st_mtim.tv_nsec != seen.st_mtim.tv_nsec))
    throw CmdError(kChangedWhileCopied);
  finish(out, ok, err);
  return StagedFile(std::move(out), dir);
}

StagedFile StagedFile::of_bytes(std::string_view bytes, const fs::path& dir) {
  NewFile out = open_staged(dir);
  bool ok = write_all(out.fd(), bytes.data(), bytes.size());
  finish(out, ok, ok ? 0 : errno);
  return StagedFile(std::move(out), dir);
}

std::string numbered_name(std::string_view name, int n) {
  std::string s(name);
  // The extension is what follows the last dot, unless that dot starts the
  // name (".profile" has none).
  size_t dot = s.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = s.size();
  std::string number = " (" + std::to_string(n) + ")";
  std::string stem = s.substr(0, dot), ext = s.substr(dot);
  // An extension too long to leave room for the number is part of the stem.
  if (ext.size() + number.size() >= kLongestAttachmentName) stem = s, ext.clear();
  // The stem gives way, whole characters at a time, so the name stays one
  // the file system holds.
  size_t room = kLongestAttachmentName - number.size() - ext.size();
  if (stem.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + number + ext;
}

std::string StagedFile::place(std::string_view wanted, const AttachmentList& list) {
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? std::string(wanted) : numbered_name(wanted, n);
    if (find_attachment(list, "name", name)) continue;
    // Never over a stored file, even one the list does not name (an entry
    // a pull removed): the naming refuses an existing target.
    try {
      file_.name_as(dir_ / name);
      file_ = NewFile();
      return name;
    } catch (const std::system_error& e) {
      if (e.code().value() != EEXIST) copy_failed(e.code().value());
    }
  }
}

void StagedFile::replace(const fs::path& target) {
  try {
    file_.put_over(target);
  } catch (const std::system_error& e) {
    throw CmdError("Failed to replace file: " + e.code().message());
  }
  file_ = NewFile();
}

bool StagedFile::same_bytes_as(const fs::path& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat a {}, b {};
  bool same = ::fstat(fd, &a) == 0 && ::fstat(file_.fd(), &b) == 0 && a.st_size == b.st_size;
  std::string x(1 << 16, '\0'), y(1 << 16, '\0');
  for (off_t at = 0; same && at < a.st_size;) {
    ssize_t n = ::pread(fd, x.data(), x.size(), at);
    ssize_t m = n > 0 ? ::pread(file_.fd(), y.data(), static_cast<size_t>(n), at) : -1;
    same = n > 0 && m == n && std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) == 0;
    at += n > 0 ? n : 0;
  }
  ::close(fd);
  return same;
}

std::string attachment_payload_text(const std::string& filename, const fs::path& path) {
  auto fail = [](int err) { return CmdError(std::string("Failed to read copied file: ") + std::strerror(err)); };
  // The members as the payload writes them, with the Base64 left open.
  std::string head = to_json_text(SyncAttachmentPayload{filename, ""});
  const std::string_view tail = "\"}";
  head.resize(head.size() - tail.size());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw fail(err);
  }
  std::string out;
  out.reserve(head.size() + (static_cast<size_t>(st.st_size) + 2) / 3 * 4 + tail.size());
  out += head;
  // Whole groups of three bytes are encoded as they come; the last one or
  // two bytes of the file wait for the end, where they are padded.
  char buf[3 * 21845];
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw fail(err);
    }
    have += static_cast<size_t>(n);
    size_t whole = have - have % 3;
    base64_append(out, {buf, whole});
    std::memmove(buf, buf + whole, have - whole);
    have -= whole;
  }
  ::close(fd);
  base64_append(out, {buf, have});
  out += tail;
  return out;
}

}  // namespace kestrova
