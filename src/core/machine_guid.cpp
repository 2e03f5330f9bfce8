/*
 * Turns the text of a machine id file into a short device name: one function picks the first
 * source with any text, the other hashes whatever text it is given.
 */
#include "core/machine_guid.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>

namespace kestrova {

std::string derive_machine_id(std::string_view source) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(source.data(), source.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789ABCDEF";
  std::string id;
  // Four digest bytes give eight digits, with the dash before the third: A1 B2 C3 D4 becomes
  // "A1B2-C3D4".
  for (int i = 0; i < 4; ++i) {
    if (i == 2) id += '-';
    id += hex[digest[i] >> 4];
    id += hex[digest[i] & 15];
  }
  return id;
}

std::string read_machine_guid(const std::vector<std::filesystem::path>& sources) {
  for (const auto& path : sources) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    const char* space = " \t\r\n";
    size_t first = s.find_first_not_of(space);
    // A blank file counts as an unreadable one, and the next is tried.
    if (first == std::string::npos) continue;
    return s.substr(first, s.find_last_not_of(space) - first + 1);
  }
  return kUnknownMachineGuid;
}

std::string read_machine_guid() {
  return read_machine_guid({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

}  // namespace kestrova
