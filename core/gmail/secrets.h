#pragma once
// The secret store over the desktop's Secret Service (libsecret): refresh tokens live there.
#include <memory>
#include <string>

#include "provider/secret_store.h"

namespace vorlane::gmail::secrets {

// The service attribute of every item this application stores.
inline constexpr const char* kService = "app.vorlane.tokens";

// A new shared store over the Secret Service. Construction touches no D-Bus and cannot fail; each operation
// fails with Auth "keychain: {message}" when no Secret Service answers.
std::shared_ptr<SecretStore> default_store();

}  // namespace vorlane::gmail::secrets
