#pragma once
// The handle through which the desktop shell reaches every core operation; holds shared ownership of the
// profile's context. The facade's operations are added beside subscribe as their modules land.
#include <memory>
#include <utility>

#include "lib/ctx.h"

namespace vorlane {

class Core {
 public:
  explicit Core(std::shared_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}

  const std::shared_ptr<Ctx>& ctx() const { return ctx_; }
  // Every event published from now on, in order; drop the receiver to unsubscribe.
  Receiver<CoreEvent> subscribe() { return ctx_->subscribe(); }

  // Starts the long-lived background loops once; a second call while they run does nothing.
  Status start_background();
  // Sets the stop flag, wakes sync and joins the background threads.
  void shutdown();

 private:
  std::shared_ptr<Ctx> ctx_;
};

}  // namespace vorlane
