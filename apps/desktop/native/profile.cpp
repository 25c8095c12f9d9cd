#include "profile.h"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "embed/hash_embedder.h"
#include "lib/core.h"
#include "lifecycle.h"

namespace vorlane::desktop {

namespace {

constexpr std::string_view kDefaultModel = "bge-small-en-v1.5";

// A profile's database opened for the reads that decide how it starts (created and migrated when missing);
// it closes with the last copy. The facade reads through a core: nothing of it runs.
Result<Core> look_into(const std::filesystem::path& db) {
  return Core(VL_TRY(Ctx::open(db.string(), nullptr, nullptr)));
}

// `embed.model` of the chosen profile; anything but a stored JSON string gives the default.
std::string model_name(const std::filesystem::path& db) {
  auto core = look_into(db);
  if (!core) return std::string(kDefaultModel);
  auto value = core->get_setting("embed.model");
  if (value && *value && (*value)->is_string()) return (*value)->get<std::string>();
  return std::string(kDefaultModel);
}

// The embedder a profile starts with. The cached model (loaded here) and the loader thread that fetches
// a missing one join with the embedding model's module; until then the hashing embedder serves.
std::shared_ptr<Embedder> choose_embedder(const std::filesystem::path& /*models*/, const std::string& /*model*/) {
  return std::make_shared<HashEmbedder>(384);
}

Result<Core> open_demo(Shell& shell, const std::filesystem::path& db) {
  Core core = VL_TRY(shell.assemble(db));
  VL_CHECK(core.serve_sample_mail(2000, 42));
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
    auto real = look_into(real_db);
    if (!real) return std::unexpected(real.error().display());
    auto accounts = real->list_accounts();
    if (!accounts) return std::unexpected(accounts.error().display());
    demo = accounts->empty();
  }
  const auto db = demo ? dir / "demo.sqlite" : real_db;

  auto shell = std::make_shared<Shell>(dir, std::move(emit), choose_embedder(models, model_name(db)));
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
