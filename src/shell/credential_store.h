// The desktop's credential store (the Secret Service, through libsecret)
// holding the master recovery key. Tests and machines without a keyring
// daemon use libsecret's file back end (SECRET_BACKEND=file with
// SECRET_FILE_TEST_PATH and SECRET_FILE_TEST_PASSWORD); there is never a
// plain-text fallback.
#pragma once

#include "backup/key_store.h"

namespace kestrova {

class SecretServiceKeyStore : public RecoveryKeyStore {
 public:
  SecretRead read() override;
  std::optional<std::string> write(const std::string& secret) override;
  // Removes the entry; none on success (an absent entry included).
  std::optional<std::string> clear();
};

RecoveryKeyStorePtr system_recovery_key_store();

}  // namespace kestrova
