// The link to the maker's cloud backup service: where it is and how the
// program proves itself (installation settings), the presigned-address
// request, and the object names under which backups are filed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/http_client.h"

namespace kestrova {

// A setting's value, or why there is none (a clear sentence).
struct CloudSetting {
  std::optional<std::string> value;
  std::string missing;
};

// $PORTAL_URL / $BACKUP_API_SECRET when set to valid UTF-8 (used exactly,
// an empty value included); otherwise PORTAL_URL= / BACKUP_API_SECRET= in
// $XDG_CONFIG_HOME/kestrova/cloud_backup.conf (~/.config when unset),
// which only its owner may read. Nothing is built in. Read at each use.
CloudSetting portal_url();
CloudSetting backup_api_secret();
std::filesystem::path cloud_config_file();

// Every character that is neither alphabetic nor numeric (any script)
// becomes one "_"; bytes that are not UTF-8 each become one "_".
std::string sanitize_path_component(std::string_view text);

// The stored clinic name, or "UnknownClinic" when it cannot be read (no
// settings row, NULL, any database error); an empty name stays empty.
std::string default_clinic_name(Db& db);

// The machine's device id, derived afresh (never the stored one), sanitised.
std::string cloud_device_part();

// backups/<clinic>_<device>/kestrova_backup_<time>.db.enc
std::string cloud_object_name(const std::string& clinic_name, const std::string& device_part, int64_t time);
// backups/<clinic>_ : every backup of every device of the clinic.
std::string cloud_prefix(const std::string& clinic_name);

// Connect within 10 s; each request whole within 120 s.
HttpLimits cloud_http_limits();

// The client's description of a transport failure, starting with the words
// the settings page recognises. A presigned address's query (its
// signature) is left out.
std::string transport_failure(const std::string& url, const std::string& client_error);

// POSTs {member: value} to portal_url + path with the bearer credential;
// answers the presigned address. Throws CmdError: "Failed to connect to the
// cloud server. ... (Details: ...)", "Invalid response from API",
// "API error: ...", "Missing URL in response", or a not-configured text
// (then nothing is sent).
std::string request_presigned_url(HttpClient& client, std::string_view path, std::string_view member,
                                  const std::string& value);

// Cloud backup runs and restores share temporary files and the stored key:
// one at a time in the process.
std::mutex& cloud_work_lock();

}  // namespace kestrova
