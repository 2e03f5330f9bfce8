#include "clinic/attachment_files.h"

#include <fcntl.h>
#include <stdio.h>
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
#include "core/ids.h"
#include "core/payloads.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void copy_failed(int err) { throw CmdError(std::string("Failed to copy file: ") + std::strerror(err)); }

// Creates the temporary file; its name starts with a dot and carries a
// random part, so it meets no listed name.
int open_temp(const fs::path& dir, fs::path& out) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw CmdError("Failed to create directory: " + ec.message());
  out = dir / (".incoming-" + uuid_v4() + ".part");
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) copy_failed(errno);
  return fd;
}

// Closes after flushing to disk; on any failure removes the file.
void finish(int fd, const fs::path& path, bool ok, int err) {
  if (ok && ::fsync(fd) != 0) ok = false, err = errno;
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (!ok) {
    ::unlink(path.c_str());
    copy_failed(err);
  }
}

constexpr const char* kNoSpace =
    "Not enough free disk space for the chosen file: at least 1 GiB must stay free after copying it.";
constexpr const char* kChangedWhileCopied =
    "The chosen file changed while it was being copied; nothing was attached.";

}  // namespace

StagedFile::~StagedFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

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
  fs::path tmp;
  int out = open_temp(dir, tmp);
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
    if (!write_all(out, buf, static_cast<size_t>(n))) {
      ok = false, err = errno;
      break;
    }
  }
  // Cut short (truncated meanwhile), grown past its size, or written to
  // while it was read: the copy would match neither the file before nor
  // the file after.
  struct stat after;
  if (ok && (copied != size || ::fstat(in.fd(), &after) != 0 || after.st_size != seen.st_size ||
             after.st_mtim.tv_sec != seen.st_mtim.tv_sec || after.st_mtim.tv_nsec != seen.st_mtim.tv_nsec)) {
    ::close(out);
    ::unlink(tmp.c_str());
    throw CmdError(kChangedWhileCopied);
  }
  finish(out, tmp, ok, err);
  return StagedFile(tmp);
}

StagedFile StagedFile::of_bytes(std::string_view bytes, const fs::path& dir) {
  fs::path tmp;
  int out = open_temp(dir, tmp);
  bool ok = write_all(out, bytes.data(), bytes.size());
  finish(out, tmp, ok, ok ? 0 : errno);
  return StagedFile(tmp);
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
  fs::path dir = path_.parent_path();
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? std::string(wanted) : numbered_name(wanted, n);
    if (find_attachment(list, "name", name)) continue;
    // Never over a stored file, even one the list does not name (an entry
    // a pull removed): the rename refuses an existing target.
    fs::path target = dir / name;
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      path_.clear();
      return name;
    }
    if (errno != EEXIST) copy_failed(errno);
  }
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
