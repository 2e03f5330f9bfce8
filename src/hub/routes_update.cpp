// The plain routes a spoke calls without an envelope: the version query and
// the installers kept in the data folder's "updates" folder.
#include <fstream>
#include <iterator>
#include <memory>

#include "core/base64.h"
#include "core/version.h"
#include "hub/answers.h"
#include "hub/routes.h"

namespace kestrova {

namespace {

// Sent from the file piece by piece: installers are large.
HttpResponse send_installer(const HubRequest& r, const char* file) {
  auto path = r.state.data_dir / "updates" / file;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return status_answer(404);
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*in) return status_answer(500);
  HttpResponse answer;
  answer.content_type = "application/octet-stream";
  // The spoke starts the installer only when this signature verifies.
  std::ifstream sig(path.string() + ".minisig", std::ios::binary);
  if (sig) {
    std::string text((std::istreambuf_iterator<char>(sig)), std::istreambuf_iterator<char>());
    if (!sig.bad()) answer.headers.emplace_back("X-Minisign-Signature", base64_encode(text));
  }
  answer.stream = [in](StreamWriter& out) {
    std::string piece(64 * 1024, '\0');
    while (*in) {
      in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
      auto n = static_cast<size_t>(in->gcount());
      if (n == 0 || !out.write(std::string_view(piece.data(), n))) return;
    }
  };
  return answer;
}

HttpResponse hub_update_info(HubRequest&) {
  json info;
  info["version"] = kVersion;
  return json_answer(info);
}

HttpResponse hub_download_windows(HubRequest& r) { return send_installer(r, "kestrova-setup.exe"); }
HttpResponse hub_download_android(HubRequest& r) { return send_installer(r, "app-x86_64-debug.apk"); }

}  // namespace

std::vector<HubRoute> update_routes() {
  return {
      {"GET", "/update/info", hub_update_info},
      {"GET", "/update/download/windows", hub_download_windows},
      {"GET", "/update/download/android", hub_download_android},
  };
}

}  // namespace kestrova
