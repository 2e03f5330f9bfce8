/*
 * Reads the service's address and credential from the environment or a private file, asks the
 * service for a presigned address, and builds the names backups are filed under. These meet in
 * request_presigned_url, which takes both settings through setting(), posts one JSON member and
 * turns the answer into an address or a CmdError. A backup run sends it a full object name, a
 * restore only a prefix, so both names must clean the clinic's name in the same way. Settings are
 * read anew at each request; the only state kept here is the mutex that runs and restores share.
 */
#include "backup/cloud_link.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "backup/key_store.h"
#include "core/errors.h"
#include "core/machine_guid.h"
#include "core/utf8.h"
#include "link/envelope.h"
#include "link/json_reader.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// Blanks inside the text stay. Text of blanks alone returns early, so substr never gets npos as
// its start.
std::string trim(const std::string& s) {
  const char* space = " \t\r\n";
  size_t a = s.find_first_not_of(space);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(space) - a + 1);
}

CloudSetting setting(const char* name) {
  // An empty variable ends the search too, so it hides the file's entry.
  if (const char* v = std::getenv(name); v && is_valid_utf8(v)) return {std::string(v), {}};
  fs::path file = cloud_config_file();
  std::string how = "set " + std::string(name) + " or add " + name + "=... to " + file.string();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {std::nullopt, "Cloud backup is not configured (" + how + ")"};
  // The file holds the service credential: like a private key, it is used
  // only while no one but its owner can read it.
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid())
    return {std::nullopt, "Cloud backup is not configured: " + file.string() +
                              " must belong to you and be readable by you alone (chmod 600)"};
  std::ifstream in(file);
  if (!in) return {std::nullopt, "Cloud backup is not configured: cannot read " + file.string()};
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Only the first '=' splits the line, so a value may hold more: "PORTAL_URL = a=b" gives
    // "a=b".
    size_t eq = t.find('=');
    if (eq == std::string::npos || trim(t.substr(0, eq)) != name) continue;
    // The loop goes on after a match, so the last line with this name wins.
    found = trim(t.substr(eq + 1));
  }
  if (!found || !is_valid_utf8(*found)) return {std::nullopt, "Cloud backup is not configured (" + how + ")"};
  return {found, {}};
}

}  // namespace

fs::path cloud_config_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // A variable set to nothing counts as unset. With neither variable the path is relative to the
  // working directory.
  if (xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".config";
  } else {
    base = ".";
  }
  return base / "kestrova" / "cloud_backup.conf";
}

CloudSetting portal_url() { return setting("PORTAL_URL"); }
CloudSetting backup_api_secret() { return setting("BACKUP_API_SECRET"); }

std::string make_recovery_key() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("the system random source failed");
  std::string text = hex_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  OPENSSL_cleanse(raw, sizeof raw);
  return text;
}

// A slash becomes "_" as well, so a clinic's name cannot add a level to the object path: "St.
// Ann/2" gives "St__Ann_2".
std::string sanitize_path_component(std::string_view text) {
  std::string out;
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // Moves i past what it read, so start to i are that character's bytes. Ill-formed input gives
    // a negative c, which skips the property lookups and ends as "_".
    U8_NEXT(text.data(), i, n, c);
    bool keep = false;
    if (c >= 0) {
      int8_t type = u_charType(c);
      keep = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
             type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    }
    if (keep) {
      out.append(text.substr(start, i - start));
    } else {
      out += '_';
    }
  }
  return out;
}

std::string default_clinic_name(Db& db) {
  std::string name = "UnknownClinic";
  ignore_failure<DbError>("an unreadable name counts as none", [&] {
    Stmt st(db, "SELECT clinic_name FROM settings LIMIT 1");
    if (st.step() && !st.is_null(0)) name = st.text(0);
  });
  return name;
}

std::string cloud_device_part() { return sanitize_path_component(derive_machine_id(read_machine_guid())); }

// Only the clinic's name is cleaned here; device_part goes in as given, already cleaned by
// cloud_device_part. Clinic "A B", device "d1" and time 1700000000 give
// backups/A_B_d1/kestrova_backup_1700000000.db.enc.
std::string cloud_object_name(const std::string& clinic_name, const std::string& device_part, int64_t time) {
  return "backups/" + sanitize_path_component(clinic_name) + "_" + device_part + "/kestrova_backup_" +
         std::to_string(time) + ".db.enc";
}

// Must stay the exact beginning of what cloud_object_name builds, or a restore would ask for a
// prefix no backup has.
std::string cloud_prefix(const std::string& clinic_name) {
  return "backups/" + sanitize_path_component(clinic_name) + "_";
}

HttpLimits cloud_http_limits() { return {std::chrono::seconds(10), std::chrono::seconds(120), 0, {}}; }

std::string transport_failure(const std::string& url, const std::string& client_error) {
  // Without a '?' find gives npos, and substr then keeps the whole address.
  std::string shown = url.substr(0, url.find('?'));
  return "error sending request for url (" + shown + "): " + client_error;
}

std::string request_presigned_url(HttpClient& client, std::string_view path, std::string_view member,
                                  const std::string& value) {
  CloudSetting base = portal_url();
  if (!base.value) throw CmdError(base.missing);
  CloudSetting secret = backup_api_secret();
  if (!secret.value) throw CmdError(secret.missing);
  // An empty credential is none: the request would go out unauthorised.
  if (secret.value->empty())
    throw CmdError("Cloud backup is not configured: BACKUP_API_SECRET is empty");
  if (!valid_header_value(*secret.value))
    throw CmdError("Cloud backup is not configured: the service credential holds characters a header cannot carry");

  std::string url = *base.value + std::string(path);
  // The inner pair starts with a string, so the library builds an object such as {"fileName":
  // "..."} and not an array. dump() throws on text that is not UTF-8, which the names built above
  // cannot hold after sanitising.
  nlohmann::json body = {{std::string(member), value}};
  HttpResult r = client.request("POST", url,
                                {{"Authorization", "Bearer " + *secret.value}, {"Content-Type", "application/json"}},
                                body.dump());
  if (!r)
    throw CmdError("Failed to connect to the cloud server. Please check your internet connection. (Details: " +
                   transport_failure(url, r.error) + ")");

  // The status is not looked at: the service explains refusals in `error`.
  nlohmann::json answer;
  try {
    answer = parse_json(r->body);
  } catch (const nlohmann::json::exception&) {
    throw CmdError("Invalid response from API");
  }
  // A null member counts as absent, so an answer with a url and "error": null succeeds. A member
  // of another type makes the whole answer invalid.
  auto member_text = [&](const char* name) -> std::optional<std::string> {
    auto it = answer.find(name);
    if (it == answer.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw CmdError("Invalid response from API");
    return it->get<std::string>();
  };
  if (!answer.is_object()) throw CmdError("Invalid response from API");
  auto url_member = member_text("url");
  auto error_member = member_text("error");
  // An error wins over an address sent along with it.
  if (error_member) throw CmdError("API error: " + *error_member);
  if (!url_member) throw CmdError("Missing URL in response");
  return *url_member;
}

// Not recursive: a thread that holds it must not start a run or a restore. Both take it before
// recovery_key_lock, and that order has to stay the same everywhere to rule out a deadlock.
std::mutex& cloud_work_lock() {
  static std::mutex m;
  return m;
}

}  // namespace kestrova
