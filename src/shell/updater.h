// The application's own updates: the release feed read over HTTPS, the
// package's minisign signature checked against the release key, and the
// installed program replaced in one step. A Linux release is the TGZ
// archive of the built program (cpack -G TGZ), kestrova-<version>-
// linux-x86_64.tar.gz, signed with minisign's default trusted comment, which
// names that file: a package is installed only when it was signed under the
// name of the version the feed offers, newer than the running one. It is
// streamed to a private temp file (at most 512 MiB), verified there,
// unpacked into a new folder beside the installed one (folders and plain
// files only), and the two folders are exchanged with one atomic rename, so
// a crash leaves either the old or the new program, never a mix.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "link/result.h"

namespace kestrova {

// The feed's key for this build's platform.
inline constexpr const char* kUpdatePlatform = "linux-x86_64";

struct Release {
  std::string version, notes, pub_date, url;
  std::string signature;  // Base64 of the package's .minisig file
};

// The expected failures below (a feed that does not answer or read, a
// package signed as something else, a download that breaks off) are
// returned with the text the page shows; only the unexpected throws.

// Reads a feed answer: none when it offers nothing newer than `current`.
// Fails (NotFound) when it names no package for this platform, or
// (BadInput) when it does not read.
Result<std::optional<Release>> read_release_feed(const std::string& body, const std::string& current);

// Unpacks `archive` beside `install_dir` and exchanges the two folders; the
// previous program is removed afterwards. An archive holding anything but
// folders and plain files (links, devices, FIFOs) is refused before the
// exchange.
Status install_release_archive(const std::filesystem::path& archive, const std::filesystem::path& install_dir);

// Removes what an update cut off at any moment left (its download folder
// in the temp folder, its unpacked package beside `install_dir`), unless a
// running process is still at work on it.
void remove_update_leftovers(const std::filesystem::path& install_dir);

class Updater {
 public:
  // The feed is KESTROVA_UPDATE_FEED when set, else `configured_feed`; the key
  // KESTROVA_UPDATE_PUBKEY when set, else `configured_key`. `install_dir` is
  // the folder of the running program, whose update leftovers go at once.
  Updater(std::string configured_feed, std::string configured_key, std::filesystem::path install_dir);

  // null when nothing newer is offered, else the update object the page
  // reads ({"available": true, "version": ..., ...}).
  Result<nlohmann::ordered_json> check();
  // Downloads the release the last check found, verifies it and installs it.
  Status download_and_install();

 private:
  std::string feed_, key_;
  std::filesystem::path install_dir_;
  std::mutex m_;
  std::optional<Release> pending_;
};

}  // namespace kestrova
