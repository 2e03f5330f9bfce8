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
  Status write(const std::string& secret) override;
  // Removes the entry (an absent entry counts as removed).
  Status clear();
};

RecoveryKeyStorePtr system_recovery_key_store();

}  // namespace kestrova
