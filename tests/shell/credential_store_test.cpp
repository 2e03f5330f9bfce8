/*
 * Runs a recovery key through clear, write, read and replacement in a keyring file of the test's
 * own, then inspects the file's mode and bytes.
 */
#include "shell/credential_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace kestrova {
namespace {

// libsecret's file back end: the real library and file format, no daemon.
TEST(CredentialStore, KeepsOneRecoveryKeyEncryptedInThePrivateKeyring) {
  test::TempDir dir;
  auto file = dir.path / "keyring";
  // Set before the store is created, so that libsecret uses this file and not the user's own
  // keyring.
  setenv("SECRET_BACKEND", "file", 1);
  setenv("SECRET_FILE_TEST_PATH", file.c_str(), 1);
  setenv("SECRET_FILE_TEST_PASSWORD", "keyring password", 1);
  SecretServiceKeyStore store;
  // Clearing when there is no entry counts as success, not as an error.
  ASSERT_EQ(test::failure(store.clear()), std::nullopt);
  EXPECT_EQ(store.read().kind, SecretRead::Kind::NoEntry);

  const std::string key = make_recovery_key();
  ASSERT_EQ(key.size(), 64u);
  ASSERT_EQ(test::failure(store.write(key)), std::nullopt);
  auto got = store.read();
  EXPECT_EQ(got.kind, SecretRead::Kind::Found);
  EXPECT_EQ(got.text, key);

  // Differs from the first key, so reading it back proves the replacement.
  const std::string upper(64, 'A');
  ASSERT_EQ(test::failure(store.write(upper)), std::nullopt);
  EXPECT_EQ(store.read().text, upper) << "one entry, replaced";

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // No permission bit for group or others may be set.
  EXPECT_EQ(st.st_mode & 077, 0u);
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  EXPECT_EQ(bytes.find(upper), std::string::npos) << "the key is not kept in clear";
  EXPECT_NE(make_recovery_key(), key);
}

}  // namespace
}  // namespace kestrova
