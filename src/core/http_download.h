// Downloads written straight to a file (installers, update packages): the
// body is never held in memory, it is cut off past a size, and a download
// that fails leaves no file behind. And small answers read whole (a
// release feed, a hub's version), cut off past a size too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/http_client.h"

namespace kestrova {

// The most an installer or an update package may bring.
inline constexpr uint64_t kMaxDownloadBytes = uint64_t(512) << 20;

struct FileDownload {
  enum class Outcome {
    Saved,         // a 2xx answer's whole body is in the file
    Transport,     // no answer, or its body broke off: `error` is the client's text
    Refused,       // a status outside 2xx; its body is not read
    CannotCreate,  // `error` is the system's text
    CannotWrite,   // `error` is the system's text
    TooLarge,      // more than the allowed bytes arrived
  };
  Outcome outcome = Outcome::Transport;
  HttpReply reply;    // the answer's status (0 when none came) and, once saved, its headers; no body
  std::string error;
  bool saved() const { return outcome == Outcome::Saved; }
};

// GETs `url` with `client` and writes a 2xx answer's body to a new file at
// `path` (mode 0600; an existing name is never followed or replaced). The
// file is made only once a 2xx answer has begun. Unless the outcome is
// Saved, no file is left at `path`.
FileDownload download_to_file(HttpClient& client, const std::string& url, const std::filesystem::path& path,
                              uint64_t max_bytes = kMaxDownloadBytes);

// GETs `url` with `client` and answers the reply with its body, unless the
// body grows past `max_bytes`: then `too_large` is set and the transfer is
// stopped (the result is a failure).
HttpResult download_small(HttpClient& client, const std::string& url, size_t max_bytes, bool& too_large);

}  // namespace kestrova
