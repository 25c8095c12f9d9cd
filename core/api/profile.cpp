/*
 * Forwards each call to the store, the sample mail, the Gmail module or the embedders, so a caller
 * that includes only profile.h needs none of their headers. Nothing is kept between calls: the two
 * functions that read a database open a connection of their own each time.
 */
#include "api/profile.h"

#include "embed/fast_embedder.h"
#include "embed/hash_embedder.h"
#include "gmail/client.h"
#include "gmail/secrets.h"
#include "mock/mock_provider.h"
#include "mock/sample_gen.h"
#include "store/accounts.h"
#include "store/schema.h"
#include "store/settings.h"

namespace vorlane::profile {

Result<std::vector<Account>> stored_accounts(const std::string& db_path) {
  auto conn = VL_TRY(store::open(db_path));
  return store::list_accounts(conn);
}

std::string embed_model(const std::string& db_path) {
  auto conn = store::open(db_path);
  // A failed open ends here as the default name, so the caller cannot tell it from a stored
  // default. This is the same open as in stored_accounts, so asking about a missing file creates
  // it too.
  if (!conn) return std::string(store::settings::kEmbedModel.fallback);
  return store::setting(*conn, store::settings::kEmbedModel);
}

std::shared_ptr<Provider> sample_mail(std::size_t threads, std::uint64_t seed) {
  return mock::MockProvider::with_sample_mail(threads, seed);
}

std::string_view sample_address() { return mock::kSampleAddress; }

std::shared_ptr<SecretStore> system_secrets() { return gmail::secrets::default_store(); }

std::shared_ptr<Provider> gmail_provider(std::string_view address) { return gmail::gmail_provider(address); }

std::shared_ptr<Embedder> hash_embedder(std::size_t dim) { return std::make_shared<embed::HashEmbedder>(dim); }

bool model_cached(const std::filesystem::path& models, const std::string& name) {
  // The name goes first here but second in load_embedder's call; paths and strings convert to each
  // other implicitly on POSIX, so a swap may still compile.
  return embed::fast::is_cached(name, models);
}

std::shared_ptr<Embedder> load_embedder(const std::filesystem::path& models, const std::string& name) {
  return embed::default_embedder(models, name);
}

}  // namespace vorlane::profile
