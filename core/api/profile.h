#pragma once
// What the desktop shell needs to choose and assemble a profile before a core runs on it: the accounts
// and the embedding model stored in a profile's database, the demo's sample mail, the embedder that
// serves while no model is loaded, the system keyring and the Gmail client of a stored account.
//
//   const bool demo = VL_TRY(profile::stored_accounts(real_path)).empty();
//   auto embedder = profile::hash_embedder(384);
//   Core core = VL_TRY(Core::open(path, profile::system_secrets(), embedder));
//   core.add_profile_provider(profile::sample_mail(2000, 42));
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/embedder.h"
#include "provider/provider.h"
#include "provider/secret_store.h"
#include "types/records.h"

namespace vorlane::profile {

// The accounts stored in the database file (created and migrated when missing).
Result<std::vector<Account>> stored_accounts(const std::string& db_path);
// The model named by the setting `embed.model` of the database file; its default when the file cannot be
// read or holds anything but a text there.
std::string embed_model(const std::string& db_path);
// The built-in sample mail: `threads` generated threads from `seed`, served as provider kind "mock".
std::shared_ptr<Provider> sample_mail(std::size_t threads, std::uint64_t seed);
// The address of the sample mail's account.
std::string_view sample_address();
// The system keyring's secret store (refresh tokens live there and nowhere else).
std::shared_ptr<SecretStore> system_secrets();
// The Gmail client of a signed-in account: the OAuth client from the environment, the system keyring.
std::shared_ptr<Provider> gmail_provider(std::string_view address);
// The model-free embedder of `dim` dimensions (model id "hash-{dim}").
std::shared_ptr<Embedder> hash_embedder(std::size_t dim);
// Whether the embedding model's files are all in the models folder; reads only the disk.
bool model_cached(const std::filesystem::path& models, const std::string& name);
// The embedding model from the models folder, fetching what is missing (which may take long); when it
// cannot be loaded, a line on stderr and the hashing embedder of 384 dimensions.
std::shared_ptr<Embedder> load_embedder(const std::filesystem::path& models, const std::string& name);

}  // namespace vorlane::profile
