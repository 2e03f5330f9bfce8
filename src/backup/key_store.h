// The credential-store entry that holds the master recovery key (service
// "kestrova_cloud_backup", account "recovery_key"). The shell provides the
// system's store; the backup code sees only this. Never called while the
// database lock is held: a store may block on the desktop's keyring.
#pragma once

#include <memory>
#include <string>

#include "link/result.h"

namespace kestrova {

inline constexpr const char* kKeyringService = "kestrova_cloud_backup";
inline constexpr const char* kKeyringAccount = "recovery_key";

struct SecretRead {
  enum class Kind { Found, NoEntry, Failed };
  Kind kind = Kind::NoEntry;
  std::string text;  // the secret when Found, the store's reason when Failed

  static SecretRead found(std::string s) { return {Kind::Found, std::move(s)}; }
  static SecretRead no_entry() { return {Kind::NoEntry, {}}; }
  static SecretRead failed(std::string why) { return {Kind::Failed, std::move(why)}; }
};

class RecoveryKeyStore {
 public:
  virtual ~RecoveryKeyStore() = default;
  // NoEntry only when the store says it holds no such entry; a secret that
  // exists but cannot be read (store unreachable, not text) is Failed, so
  // that no caller ever makes a new key over it.
  virtual SecretRead read() = 0;
  // Replaces the secret; on failure, the store's reason.
  virtual Status write(const std::string& secret) = 0;
};

using RecoveryKeyStorePtr = std::shared_ptr<RecoveryKeyStore>;

// 32 bytes from the system random source as 64 lower-case hex characters
// (the raw bytes wiped). Throws std::runtime_error when the source fails.
std::string make_recovery_key();

}  // namespace kestrova
