/*
 * Stores secrets in the desktop keyring through libsecret's blocking calls. Each item is found by
 * two attributes, the fixed service name and the caller's key as account, and failures come back
 * as Auth errors.
 */
#include "gmail/secrets.h"

#include <libsecret/secret.h>

#include "base/text.h"

namespace vorlane::gmail::secrets {
namespace {

const SecretSchema* schema() {
  // libsecret matches by the attributes alone because of DONT_MATCH_NAME; the entry with a null
  // name ends the attribute list.
  static const SecretSchema s = {
      "app.vorlane.Token",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of err: the message is copied before the error is freed, so callers must not use
// err afterwards.
Error keychain_error(GError* err) {
  std::string msg = err && err->message ? err->message : "error code " + std::to_string(err ? err->code : 0);
  if (err) g_error_free(err);
  return Error::auth("keychain: " + msg);
}

// Generic-password items: service = kService, account = the key, secret = the value's UTF-8 bytes.
class Keyring final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const std::string& key) override {
    GError* err = nullptr;
    gchar* v = secret_password_lookup_sync(schema(), nullptr, &err, "service", kService, "account", key.c_str(),
                                           nullptr);
    if (err) return fail(keychain_error(err));
    // A null result without an error means that no such item exists.
    if (!v) return std::nullopt;
    std::string out = text::to_valid_utf8(v);
    secret_password_free(v);
    return out;
  }
  Status set(const std::string& key, const std::string& value) override {
    GError* err = nullptr;
    const std::string label = "Vorlane: " + key;
    // An item with the same service and account is replaced.
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &err,
                               "service", kService, "account", key.c_str(), nullptr);
    if (err) return fail(keychain_error(err));
    return {};
  }
  Status remove(const std::string& key) override {
    GError* err = nullptr;
    // Clearing a key that has no item sets no error, so remove succeeds for it too.
    secret_password_clear_sync(schema(), nullptr, &err, "service", kService, "account", key.c_str(), nullptr);
    if (err) return fail(keychain_error(err));
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretStore> default_store() { return std::make_shared<Keyring>(); }

}  // namespace vorlane::gmail::secrets
