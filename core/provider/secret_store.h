#pragma once
// Where refresh tokens live. One shared instance serves each core context, every Gmail client and sign-in.
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"

namespace vorlane {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // None when no secret has that key.
  virtual Result<std::optional<std::string>> get(const std::string& key) = 0;
  // Creates the secret or replaces its value.
  virtual Status set(const std::string& key, const std::string& value) = 0;
  // Deletes the secret; deleting a missing secret succeeds ("delete" is a keyword).
  virtual Status remove(const std::string& key) = 0;
};

// A store that forgets everything when it goes; for tests and profiles that must not touch the keyring.
class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const std::string& key) override {
    MutexLock lk(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  Status set(const std::string& key, const std::string& value) override {
    MutexLock lk(mu_);
    items_[key] = value;
    return {};
  }
  Status remove(const std::string& key) override {
    MutexLock lk(mu_);
    items_.erase(key);
    return {};
  }

 private:
  Mutex mu_;
  std::map<std::string, std::string> items_ VL_GUARDED_BY(mu_);
};

}  // namespace vorlane
