// Starting and stopping the long-lived background threads of a core.
#include <pthread.h>

#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "actions/outbox_drain.h"
#include "api/core.h"
#include "compose/send.h"
#include "context/ctx.h"
#include "gmail/client.h"
#include "embed/power.h"
#include "embed/embed_worker.h"
#include "sync/sync.h"
#include "triage/triage_worker.h"

namespace vorlane {

Status Core::start_background() {
  auto handles = ctx_->handles();
  if (!handles->empty()) return {};
  ctx_->stop.store(false, std::memory_order_release);
  struct Loop {
    const char* name;
    std::function<void(std::shared_ptr<Ctx>, StopFlag&)> body;
  };
  // The outbox runs the row kinds of the actions and of compose (sends and draft copies).
  auto kinds = actions::outbox::action_kinds();
  for (auto& k : compose::outbox_kinds()) kinds.push_back(std::move(k));
  auto outbox = [kinds = std::move(kinds)](std::shared_ptr<Ctx> ctx, StopFlag& stop) {
    actions::outbox::run_outbox_loop(std::move(ctx), stop, kinds);
  };
  auto embed = [](std::shared_ptr<Ctx> ctx, StopFlag& stop) {
    embed::run_embed_loop(std::move(ctx), stop, {.on_battery = [] { return embed::on_battery(); }});
  };
  const Loop loops[] = {{"vl-sync", &sync::run_sync_loop}, {"vl-outbox", outbox}, {"vl-embed", embed},
                        {"vl-triage", &triage::run_loop}};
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
  ctx_->stop.store(true, std::memory_order_release);  // wakes every sleeping thread
  // A Gmail request waiting out a backoff (up to a minute, several times) would hold the join below.
  for (const auto& e : ctx_->providers())
    if (auto gmail = std::dynamic_pointer_cast<gmail::GmailClient>(e.provider)) gmail->stop();
  std::vector<std::thread> taken;
  {
    auto handles = ctx_->handles();
    taken.swap(*handles);
  }
  for (auto& t : taken) t.join();
}

}  // namespace vorlane
