/*
 * Both downloads run a GET through HttpClient::stream with a sink that counts bytes and answers
 * false to abort. The file download opens its file at the first accepted piece, or after the
 * transfer for an empty body. A reason the sink recorded wins over the client's own failure, and
 * the file is closed, then kept or removed, last.
 */
#include "core/http_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fd_io.h"

namespace kestrova {

FileDownload download_to_file(HttpClient& client, const std::string& url, const std::filesystem::path& path,
                              uint64_t max_bytes) {
  using Outcome = FileDownload::Outcome;
  FileDownload out;
  int fd = -1;
  bool stopped = false;  // we stopped the transfer; `out` says why
  uint64_t written = 0;

  auto stop = [&](Outcome why, std::string error = {}) {
    out.outcome = why;
    out.error = std::move(error);
    stopped = true;
    return false;
  };
  auto create = [&] {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd >= 0 || stop(Outcome::CannotCreate, std::strerror(errno));
  };
  auto sink = [&](long status, std::string_view piece) -> bool {
    out.reply.status = status;
    // A refusal's body is of no use: stop reading it rather than drain it.
    if (status < 200 || status > 299) return stop(Outcome::Refused);
    // The subtraction cannot wrap, as written never passes max_bytes: with a limit of 10 and 8
    // written, 2 more bytes fit and 3 stop the transfer.
    if (piece.size() > max_bytes - written) return stop(Outcome::TooLarge);
    if (fd < 0 && !create()) return false;
    if (!write_all(fd, piece.data(), piece.size())) return stop(Outcome::CannotWrite, std::strerror(errno));
    written += piece.size();
    return true;
  };

  HttpResult r = client.stream("GET", url, {}, nullptr, sink);
  if (!stopped) {
    if (!r) {
      out.outcome = Outcome::Transport;
      out.error = r.error;
      out.reply.status = r.status_seen;
    } else {
      out.reply = std::move(*r);
      if (!out.reply.success())
        out.outcome = Outcome::Refused;
      else if (fd >= 0 || create())  // an empty body still makes its (empty) file
        out.outcome = Outcome::Saved;
    }
  }
  // With O_EXCL an existing name gives no fd, so it is not unlinked below. A failed close only
  // overrides Saved; an earlier failure keeps its reason.
  bool created = fd >= 0;
  if (created && ::close(fd) != 0 && out.saved()) {
    out.outcome = Outcome::CannotWrite;
    out.error = std::strerror(errno);
  }
  if (created && !out.saved()) ::unlink(path.c_str());
  return out;
}

HttpResult download_small(HttpClient& client, const std::string& url, size_t max_bytes, bool& too_large) {
  std::string body;
  too_large = false;
  HttpResult r = client.stream("GET", url, {}, nullptr, [&](long, std::string_view piece) {
    // The status is ignored, so an error answer's body is kept too, under the same limit.
    too_large = piece.size() > max_bytes - body.size();
    if (!too_large) body.append(piece);
    return !too_large;
  });
  if (r) r->body = std::move(body);
  return r;
}

}  // namespace kestrova
