#include "profile.h"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "api/core.h"
#include "api/profile.h"
#include "lifecycle.h"

namespace vorlane::desktop {

namespace {

// The embedder a profile starts with: the model when its files are on disk (loading it delays the window
// only then), else the hashing embedder until start_model_loader has fetched it.
struct StartEmbedder {
  std::shared_ptr<Embedder> embedder;
  bool load_later = false;
};

StartEmbedder choose_embedder(const std::filesystem::path& models, const std::string& model) {
  if (profile::model_cached(models, model)) return {profile::load_embedder(models, model)};
  return {profile::hash_embedder(384), true};
}

// Fetches and loads the model on a thread of its own and installs it in the Shell and its cores. One
// attempt: when it fails the hashing embedder stays until the next start. The thread does not keep the
// Shell alive; a Shell gone by the time the model is ready gets nothing.
void start_model_loader(const std::shared_ptr<Shell>& shell, std::filesystem::path models, std::string model) {
  std::thread([weak = std::weak_ptr<Shell>(shell), models = std::move(models), model = std::move(model)] {
    auto e = profile::load_embedder(models, model);
    if (e->model_id().starts_with("hash-")) return;
    if (auto shell = weak.lock()) shell->install_embedder(e);
  }).detach();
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

  const std::string model = profile::embed_model(db.string());
  auto start = choose_embedder(models, model);
  auto shell = std::make_shared<Shell>(dir, std::move(emit), std::move(start.embedder));
  auto core = demo ? open_demo(*shell, db) : shell->real();
  if (!core) return std::unexpected(core.error().display());
  shell->set_active(std::move(*core));
  if (start.load_later) start_model_loader(shell, models, model);
  return shell;
}

std::expected<std::shared_ptr<Shell>, std::string> open(App& app) {
  return open_profile(
      app.data_dir(), [&app](std::string_view event, std::string payload) { app.emit(event, std::move(payload)); },
      std::getenv("VORLANE_DEMO"));
}

}  // namespace vorlane::desktop
