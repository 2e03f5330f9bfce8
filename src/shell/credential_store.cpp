/*
 * Keeps one recovery key in the desktop's secret store, as an entry found by its service and
 * account attributes. Reading, writing and clearing use the same schema and the same attribute
 * pair, so they address the same entry. The calls are synchronous and block the calling thread
 * until the store answers.
 */
#include "shell/credential_store.h"

#include <libsecret/secret.h>

namespace kestrova {

namespace {

// With DONT_MATCH_NAME a lookup compares the attributes alone and ignores the schema name stored
// with an entry. The null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.kestrova.app.RecoveryKey",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of the error: the message is copied before the error is freed. A null error
// gives the general text.
std::string take_error(GError* e) {
  std::string text = e && e->message ? e->message : "unknown credential store failure";
  if (e) g_error_free(e);
  return text;
}

}  // namespace

SecretRead SecretServiceKeyStore::read() {
  GError* err = nullptr;
  // The binary lookup: the text lookup answers nothing for a secret that is
  // not text, which must not be mistaken for no entry at all.
  SecretValue* v = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", kKeyringService,
                                                      "account", kKeyringAccount, nullptr);
  // The lookup returns null both on failure and when nothing matches, so the error must be tested
  // first; otherwise a locked or unreachable store would look like a missing key.
  if (err) return SecretRead::failed(take_error(err));
  if (!v) return SecretRead::no_entry();
  gsize n = 0;
  const gchar* bytes = secret_value_get(v, &n);
  // The bytes belong to v, so they are copied, by length, before v is released.
  std::string text(bytes ? bytes : "", bytes ? n : 0);
  secret_value_unref(v);
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ||
      text.find('\0') != std::string::npos)
    return SecretRead::failed("the stored recovery key is not text");
  return SecretRead::found(std::move(text));
}

// Storing under attributes that already exist in the collection replaces that entry's secret.
Status SecretServiceKeyStore::write(const std::string& secret) {
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Kestrova master recovery key",
                                           secret.c_str(), nullptr, &err, "service", kKeyringService, "account",
                                           kKeyringAccount, nullptr);
  if (err) return Status::fail(take_error(err));
  if (!ok) return Status::fail("the credential store refused the key");
  return Status::ok();
}

Status SecretServiceKeyStore::clear() {
  GError* err = nullptr;
  // The returned flag is ignored because it is also false when there was nothing to remove; only
  // err marks a failure.
  secret_password_clear_sync(schema(), nullptr, &err, "service", kKeyringService, "account", kKeyringAccount,
                             nullptr);
  if (err) return Status::fail(take_error(err));
  return Status::ok();
}

RecoveryKeyStorePtr system_recovery_key_store() { return std::make_shared<SecretServiceKeyStore>(); }

}  // namespace kestrova
