// A test client of the hub with its own envelope code (OpenSSL directly), so
// the hub's cipher is checked against a second implementation, and a real
// hub process on a temp data folder.
#pragma once

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "support/process.h"
#include "support/test_support.h"

namespace kestrova::test {

inline const std::string kHubToken = "KR-7E57-70CE";

inline std::string to_hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

inline std::string from_hex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

inline void derive_key(const std::string& token, unsigned char key[32]) {
  EVP_Digest(token.data(), token.size(), key, nullptr, EVP_sha256(), nullptr);
}

// {"nonce":..,"ciphertext":..} under `token`; nonce_bytes other than 12 makes
// an envelope the hub must refuse.
inline std::string seal(const std::string& plain, const std::string& token = kHubToken, int nonce_bytes = 12) {
  unsigned char key[32], nonce[16], tag[16];
  derive_key(token, key);
  RAND_bytes(nonce, sizeof nonce);
  std::string out(plain.size(), '\0');
  int n = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, key, nonce);
  if (!plain.empty())
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, tag, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(c);
  return R"({"nonce":")" + to_hex(nonce, nonce_bytes) + R"(","ciphertext":")" +
         to_hex(reinterpret_cast<unsigned char*>(out.data()), out.size()) + to_hex(tag, 16) + "\"}";
}

// The plaintext of an answer envelope, or none when it does not open.
inline std::optional<std::string> open_envelope(const std::string& text, const std::string& token = kHubToken) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("nonce") || !j.contains("ciphertext")) return std::nullopt;
  std::string nonce = from_hex(j["nonce"]), sealed = from_hex(j["ciphertext"]);
  if (nonce.size() != 12 || sealed.size() < 16) return std::nullopt;
  unsigned char key[32];
  derive_key(token, key);
  size_t n = sealed.size() - 16;
  std::string out(n, '\0');
  int len = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(c, nullptr, nullptr, key, reinterpret_cast<const unsigned char*>(nonce.data()));
  if (n) EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len,
                           reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + n);
  bool ok = EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

// A data folder whose database says mode "hub" at `port`, with the token
// above; `fill` writes the fixture rows before the process starts.
inline fs::path prepare_hub_folder(const fs::path& xdg, uint16_t port, const std::string& mode = "hub") {
  fs::path data = xdg / "org.kestrova.app";
  fs::create_directories(data);
  setenv("KESTROVA_ADMIN_PASSWORD", kAdminPassword, 1);
  { setup_app(data); }  // schema and seed rows, standalone until written below
  Db db = Db::open(data / "kestrova.db");
  db.run("UPDATE network_config SET mode = ?1, hub_port = ?2, auth_token = ?3 WHERE id = 1",
         {mode, int64_t{port}, kHubToken});
  return data;
}

inline const std::string kHeadlessKey = "hub-test-key";

// The kestrova binary, headless, on a prepared folder.
struct HubProcess {
  explicit HubProcess(const fs::path& xdg)
      : proc(std::vector<std::string>{KESTROVA_BIN, "--headless", "--port", "0"},
             std::map<std::string, std::string>{{"XDG_DATA_HOME", xdg.string()},
                                                {"TMPDIR", xdg.string()},
                                                {"KESTROVA_HEADLESS_KEY", kHeadlessKey},
                                                {"KESTROVA_ADMIN_PASSWORD", kAdminPassword}}),
        shell(wait_for_headless(proc, kHeadlessKey)) {}

  // The hub's listening line, or "" when none was printed.
  std::string hub_line() const {
    for (const auto& l : proc.lines())
      if (l.rfind("Embedded HTTP Server listening on ", 0) == 0) return l;
    return "";
  }

  // Calls a command of the headless shell; answers its "ok" member.
  nlohmann::json command(const std::string& name, const std::string& args = "{}") {
    return nlohmann::json::parse(shell.ipc(name, args).body, nullptr, false)["ok"];
  }

  Process proc;
  Headless shell;
};

}  // namespace kestrova::test
