// Starting and stopping the long-lived background threads of a core.
#include <pthread.h>

#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "actions/worker.h"
#include "api/core.h"
#include "compose/send.h"
#include "context/ctx.h"
#include "embed/power.h"
#include "embed/worker.h"
#include "sync/sync.h"

namespace vorlane {

Status Core::start_background() {
  auto handles = ctx_->handles();
  if (!handles->empty()) return {};
  ctx_->stop.store(false, std::memory_order_release);
  struct Loop {
    const char* name;
    std::function<void(std::shared_ptr<Ctx>, std::atomic<bool>&)> body;
  };
  // The outbox runs the row kinds of the actions and of compose (sends and draft copies).
  auto kinds = actions::outbox::action_kinds();
  for (auto& k : compose::outbox_kinds()) kinds.push_back(std::move(k));
  auto outbox = [kinds = std::move(kinds)](std::shared_ptr<Ctx> ctx, std::atomic<bool>& stop) {
    actions::outbox::run_outbox_loop(std::move(ctx), stop, kinds);
  };
  auto embed = [](std::shared_ptr<Ctx> ctx, std::atomic<bool>& stop) {
    embed::run_embed_loop(std::move(ctx), stop, {.on_battery = [] { return embed::on_battery(); }});
  };
  // The triage loop joins this list with its module.
  const Loop loops[] = {{"vl-sync", &sync::run_sync_loop}, {"vl-outbox", outbox}, {"vl-embed", embed}};
  for (const auto& loop : loops) {
    try {
      std::thread t([ctx = ctx_, body = loop.body] { body(ctx, ctx->stop); });
      pthread_setname_np(t.native_handle(), loop.name);
      handles->push_back(std::move(t));
    } catch (const std::system_error& e) {
      return fail(Error::io(e.what(), e.code().value()));
    }
  }
  return {};
}

void Core::shutdown() {
  ctx_->stop.store(true, std::memory_order_release);
  sync::wake(*ctx_);
  std::vector<std::thread> taken;
  {
    auto handles = ctx_->handles();
    taken.swap(*handles);
  }
  for (auto& t : taken) t.join();
}

}  // namespace vorlane
