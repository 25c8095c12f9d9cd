#include "shell.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/profile.h"

namespace vorlane::desktop {

namespace {
void stop(Core& core) { core.shutdown(); }
}  // namespace

Status start_forwarded(Shell& shell, Core& core) {
  shell.forward(core);
  auto started = core.start_background();
  if (!started) {
    // Threads already started are joined; the forwarder ends with the core's context.
    core.shutdown();
    return started;
  }
  return {};
}

Shell::Shell(std::filesystem::path data_dir, EmitFn emit, std::shared_ptr<Embedder> embedder)
    : data_dir_(std::move(data_dir)), emit_(std::move(emit)), embedder_(std::move(embedder)) {}

Core Shell::core() const {
  std::shared_lock lock(active_mu_);
  if (!active_) {
    std::fputs("vorlane: a profile is opened in setup\n", stderr);
    std::abort();
  }
  return *active_;
}

std::optional<Core> Shell::set_active(Core core) {
  std::unique_lock lock(active_mu_);
  std::optional<Core> previous = std::move(active_);
  active_ = std::move(core);
  return previous;
}

std::shared_ptr<Embedder> Shell::embedder() const {
  std::shared_lock lock(embedder_mu_);
  return embedder_;
}

void Shell::set_embedder(std::shared_ptr<Embedder> e) {
  std::unique_lock lock(embedder_mu_);
  embedder_ = std::move(e);
}

void Shell::install_embedder(const std::shared_ptr<Embedder>& e) {
  // From here on a core assembled by real() takes the model; one assembled before is reached below.
  set_embedder(e);
  core().set_embedder(e);
  std::lock_guard lock(real_mu_);
  if (real_core_) real_core_->set_embedder(e);
}

Result<Core> Shell::assemble(const std::filesystem::path& path) const {
  return Core::open(path.string(), profile::system_secrets(), embedder());
}

Result<Core> Shell::real() {
  std::lock_guard lock(real_mu_);
  if (real_core_) return *real_core_;
  Core core = VL_TRY(assemble(data_dir_ / "vorlane.sqlite"));
  auto accounts = VL_TRY(core.list_accounts());
  for (const auto& account : accounts)
    if (account.provider == "gmail") core.set_provider(account.id, profile::gmail_provider(account.email));
  // A failure from here on leaves no thread running and no connection open: at most one core ever
  // works on the file, and the next call starts afresh.
  VL_CHECK(start_forwarded(*this, core));
  real_core_ = core;
  return core;
}

void Shell::forward(const Core& core) {
  auto events = std::make_shared<Receiver<CoreEvent>>(Core(core).subscribe());
  // The forwarder does not keep its core alive: once every other holder has let go, the context
  // closes its channel and the forwarder ends.
  std::thread([self = shared_from_this(), weak = std::weak_ptr<Ctx>(core.ctx()), events]() mutable {
    while (auto ev = events->recv()) {
      // The switch comes before the event is emitted, so the page's reload finds the new core.
      auto* p = ev->get<CoreEvent::SyncProgress>();
      std::shared_ptr<Ctx> ctx = p && p->phase == "signed_in" ? weak.lock() : nullptr;
      if (ctx) {
        Core core(std::move(ctx));
        std::optional<Core> previous = self->set_active(core);
        if (previous && previous->ctx() != core.ctx()) {
          std::thread([old = std::move(*previous)]() mutable { stop(old); }).detach();
        }
      }
      self->emit_("core-event", ev->to_json());
    }
  }).detach();
}

void Shell::stop_cores() {
  std::optional<Core> active;
  {
    std::shared_lock lock(active_mu_);
    active = active_;
  }
  if (active) stop(*active);
  std::lock_guard lock(real_mu_);
  if (real_core_) stop(*real_core_);
}

}  // namespace vorlane::desktop
