#include "profile.h"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "api/core.h"
#include "api/profile.h"
#include "lifecycle.h"

namespace vorlane::desktop {

namespace {

// The embedder a profile starts with. The cached model (loaded here) and the loader thread that fetches
// a missing one join with the embedding model's module; until then the hashing embedder serves.
std::shared_ptr<Embedder> choose_embedder(const std::filesystem::path& /*models*/, const std::string& /*model*/) {
  return profile::hash_embedder(384);
}

Result<Core> open_demo(Shell& shell, const std::filesystem::path& db) {
  Core core = VL_TRY(shell.assemble(db));
  // No account id: the sample mail serves every account of the demo profile.
  core.add_profile_provider(profile::sample_mail(2000, 42));
  VL_CHECK(core.record_account("mock", profile::sample_address(), std::string("Sample mail")));
  VL_CHECK(start_forwarded(shell, core));
  return core;
}

}  // namespace

std::expected<std::shared_ptr<Shell>, std::string> open_profile(const std::filesystem::path& dir, EmitFn emit,
                                                                 const char* demo_var) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  const auto models = dir / "models";
  const auto real_db = dir / "vorlane.sqlite";

  bool demo = demo_var && std::string_view(demo_var) == "1";
  if (!demo) {
    // Even when the demo is chosen below, a real profile that cannot be read ends start-up.
    auto accounts = profile::stored_accounts(real_db.string());
    if (!accounts) return std::unexpected(accounts.error().display());
    demo = accounts->empty();
  }
  const auto db = demo ? dir / "demo.sqlite" : real_db;

  auto shell = std::make_shared<Shell>(dir, std::move(emit), choose_embedder(models, profile::embed_model(db.string())));
  auto core = demo ? open_demo(*shell, db) : shell->real();
  if (!core) return std::unexpected(core.error().display());
  shell->set_active(std::move(*core));
  return shell;
}

std::expected<std::shared_ptr<Shell>, std::string> open(App& app) {
  return open_profile(
      app.data_dir(), [&app](std::string_view event, std::string payload) { app.emit(event, std::move(payload)); },
      std::getenv("VORLANE_DEMO"));
}

}  // namespace vorlane::desktop
