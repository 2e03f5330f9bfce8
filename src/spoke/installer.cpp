#include "spoke/installer.h"

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base64.h"
#include "core/bounded_json.h"
#include "core/errors.h"
#include "core/events.h"
#include "core/fd_io.h"
#include "core/http_client.h"
#include "core/http_download.h"
#include "core/leftovers.h"
#include "core/minisign.h"
#include "core/network_config.h"
#include "core/new_file.h"
#include "core/permission.h"
#include "core/spawn.h"
#include "core/temp_dir.h"
#include "core/version.h"
#include "core/write_frame.h"
#include "spoke/probe.h"

namespace kestrova {

namespace fs = std::filesystem;

std::string installer_file_name(const std::string& platform) {
  return platform == "windows" ? "kestrova-setup.exe" : "app-x86_64-debug.apk";
}

std::string installer_signed_name(const std::string& version) { return "kestrova-" + version + "-setup.exe"; }

std::string hub_runs_older_text(const std::string& hub_version) {
  return "The hub runs an older release, " + hub_version + "; update the hub.";
}

std::string hub_version_text(const std::string& hub_version) {
  if (version_newer(kVersion, hub_version)) return hub_runs_older_text(hub_version);
  return "The Hub is running version " + hub_version + " which is incompatible. Please update.";
}

const char* version_event(const std::string& hub_version) {
  return version_newer(kVersion, hub_version) ? kHubOlder : kVersionMismatch;
}

std::string release_public_key(const std::string& configured) {
  const char* env = std::getenv("KESTROVA_UPDATE_PUBKEY");
  return env && *env ? env : configured;
}

namespace {

// Copies `from` over `to` through a file that has no name until it is
// complete, so a spoke never downloads half of a file being replaced and a
// copy cut off leaves nothing behind. `notes_dir`: the data folder.
void replace_file(const fs::path& from, const fs::path& to, const fs::path& notes_dir) {
  auto failed = [](int err) { return CmdError("Failed to copy update file: " + std::generic_category().message(err)); };
  try {
    NewFile copy = NewFile::for_name(to.parent_path(), notes_dir);
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw failed(errno);
    bool copied = copy_all(in, copy.fd());
    int err = errno;
    ::close(in);
    if (!copied) throw failed(err);
    copy.put_over(to);
  } catch (const std::system_error& e) {
    throw failed(e.code().value());
  }
}

json upload_spoke_update(CommandContext& c, const Args& a) {
  check_permission(*c.state, a.text("sessionToken"), {kAdmin});
  fs::path base = c.app && !c.app->data_dir.empty() ? c.app->data_dir : fs::path(".");
  fs::path store = base / "updates";
  std::error_code ec;
  fs::create_directories(store, ec);
  // A file already holding the name is no error to create_directories.
  if (!ec && !fs::is_directory(store, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) throw CmdError("Failed to create updates dir: " + ec.message());

  // Spokes start only a signed installer, so the signature travels with it.
  fs::path file = a.text("filePath");
  fs::path signature = file;
  signature += kSignatureSuffix;
  if (!fs::is_regular_file(file, ec)) throw CmdError("Failed to copy update file: No such file: " + file.string());
  if (!fs::is_regular_file(signature, ec))
    throw CmdError("Failed to copy update file: the signature " + signature.string() + " is missing");
  std::string name = installer_file_name(a.text("platform"));
  replace_file(signature, store / (name + kSignatureSuffix), base);
  replace_file(file, store / name, base);
  return nullptr;
}

// A fresh folder only we can read, so nobody swaps the file between its
// check and its start. Removed again unless the installer was started: a
// refused or broken download leaves nothing behind that could be run. Held
// while the download lasts, so that only a download cut off by a kill is
// left for the next start to remove (the folder of a started installer
// goes then too).
class PrivateTempFolder {
 public:
  PrivateTempFolder() {
    auto made = make_private_folder(temp_dir(), kInstallerFolderPrefix);
    if (!made) throw CmdError("Failed to create temp file: " + made.error);
    path_ = *made;
    held_ = hold_folder_for_work(path_);
  }
  ~PrivateTempFolder() {
    std::error_code ec;
    if (!kept_) fs::remove_all(path_, ec);
    if (held_ >= 0) ::close(held_);
  }
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  int held_ = -1;
  bool kept_ = false;
};

// The release the hub offers, as its plain version query names it. Anyone
// on the hub's address can answer it: it only decides which signed name
// the installer must carry, and that it is newer than this one.
std::string offered_version(HttpClient& client, const NetworkConfig& config) {
  // A version object is a few dozen bytes: a larger answer is not read on.
  bool too_large = false;
  HttpResult r = download_small(client, hub_url(config, "/update/info"), 4096, too_large);
  if (!r && !too_large) throw CmdError("Failed to download update: " + r.error);
  auto info = r && r->success() ? parse_bounded_json(r->body) : Result<json>::fail("");
  if (!info || !info->is_object() || !info->contains("version") || !(*info)["version"].is_string())
    throw CmdError("Update not started: the hub did not say which release it runs");
  std::string v = (*info)["version"].get<std::string>();
  if (version_newer(kVersion, v)) throw CmdError(hub_runs_older_text(v));
  if (!version_newer(v, kVersion))
    throw CmdError("Update not started: the hub offers release " + v + ", which is not newer than this one (" +
                   kVersion + ").");
  return v;
}

// The hub sends the installer's minisign file Base64-encoded beside it;
// nothing is started unless it verifies against the release key and was
// signed as the installer of the release the hub offers: an older signed
// installer offered as a newer one (a roll-back to a known flaw) is refused.
void verify_installer(const fs::path& file, const HttpReply& reply, const std::string& configured_key,
                      const std::string& version) {
  auto header = reply.header("x-minisign-signature");
  if (!header) throw CmdError("Update not started: the hub sent no signature for the installer");
  auto signature = base64_decode(*header);
  if (!signature) throw CmdError("Update not started: the installer's signature is not valid Base64");
  std::string key = release_public_key(configured_key);
  if (key.empty()) throw CmdError("Update not started: no release key is configured");
  if (Status verified = minisign_verify_file(file, *signature, key); !verified)
    throw CmdError("Update not started: " + verified.error);
  auto comment = minisign_trusted_comment(*signature, key);
  if (!comment) throw CmdError("Update not started: " + comment.error);
  std::string expected = installer_signed_name(version);
  if (std::string signed_as = minisign_signed_file_name(*comment); signed_as != expected)
    throw CmdError("Update not started: the installer offered as release " + version + " was signed " +
                   (signed_as.empty() ? "without a file name" : "as " + signed_as) + ", not as " + expected);
}

json download_and_install(CommandContext& c, const Args& a, const std::string& pubkey) {
  NetworkConfig config;
  {
    auto lock = c.state->db->lock();
    try {
      config = load_network_config(lock.db());
    } catch (const CmdError& e) {
      throw CmdError(std::string("Failed to load config: ") + e.what());
    }
  }
  if (!config.hub_ip) throw CmdError("Hub IP not configured");
  const std::string& platform = a.text("platform");
  if (platform == "android") return hub_url(config, "/update/download/android");
  if (platform != "windows") return nullptr;

  // 60 s for the answer and for each further piece of the body.
  HttpLimits limits{std::chrono::seconds(60), std::chrono::milliseconds(0), 1, std::chrono::seconds(60)};
  HttpClient client(limits);
  std::string version = offered_version(client, config);

  // The body goes straight to the file and stops past 512 MiB (a hostile
  // or broken hub cannot fill the disk); the file is made only once a
  // successful answer starts, and a failed download leaves none.
  PrivateTempFolder folder;
  fs::path file = folder.path() / "kestrova-setup.exe";
  FileDownload d = download_to_file(client, hub_url(config, "/update/download/windows"), file);
  using Outcome = FileDownload::Outcome;
  switch (d.outcome) {
    case Outcome::Saved: break;
    case Outcome::Refused: throw CmdError("Update file not found on Hub");
    case Outcome::CannotCreate: throw CmdError("Failed to create temp file: " + d.error);
    case Outcome::CannotWrite: throw CmdError("Failed to write update file: " + d.error);
    case Outcome::TooLarge: throw CmdError("Update not started: the installer is larger than 512 MiB");
    case Outcome::Transport:
      // Cut short after a successful answer began: the body could not be read.
      if (d.reply.success()) throw CmdError("Failed to write update file: " + d.error);
      throw CmdError("Failed to download update: " + d.error);
  }
  verify_installer(file, d.reply, pubkey, version);

  if (::chmod(file.c_str(), 0700) != 0)
    throw CmdError(std::string("Failed to start installer: ") + std::strerror(errno));
  if (auto started = spawn_detached({file.string()}); !started)
    throw CmdError("Failed to start installer: " + started.error);
  folder.keep();
  // The installer takes over at once; pending changes stay queued in the
  // database for the next start.
  if (c.app && c.app->exit) c.app->exit(0);
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

CommandList installer_commands(std::string pubkey) {
  auto download = [pubkey](CommandContext& c, const Args& a) { return download_and_install(c, a, pubkey); };
  return {
      {"upload_spoke_update",
       {{"sessionToken", ArgKind::Text}, {"platform", ArgKind::Text}, {"filePath", ArgKind::Text}},
       Run::Async,
       upload_spoke_update},
      {"download_and_install_update", {{"platform", ArgKind::Text}}, Run::Async, download},
  };
}

}  // namespace kestrova
