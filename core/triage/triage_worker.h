#pragma once
// The vl-triage thread: classifies mail still unclassified, trains the model again off the write lock when
// the user gave examples since the last training (or no usable model is stored), and re-decides all inbox
// mail after the triage settings or the model change.
//
//   triage::LoopState state;
//   auto n = VL_TRY(triage::run_once(ctx, state));   // one cycle; run_loop repeats it when work arrives
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/wake.h"
#include "context/ctx.h"

namespace vorlane::triage {

// What the previous cycle saw; re-decide everything when it changes.
struct LoopState {
  bool observed = false;
  bool enabled = false;
  bool learned = false;
  std::optional<std::int64_t> trained_at;
};

inline constexpr std::uint32_t kBatch = 50;

// Until the stop flag is set: run_once, an error event "triage: {}" when it fails, then a sleep on
// `ctx->triage_work` until new mail, an example, a setting or an embedder arrives (or 2 seconds after a
// failure).
void run_loop(std::shared_ptr<Ctx> ctx, StopFlag& stop);
// Answers the number of messages classified or re-classified; a context without an embedder does nothing.
// Errors: Db; the embedder's while training.
Result<std::uint64_t> run_once(Ctx& ctx, LoopState& state);
// Classifies up to `batch` unclassified messages (oldest first) in one write transaction, then publishes
// threadsChanged for the threads that changed; answers how many it looked at.
// Errors: Db; the embedder's while training (nothing of the batch is written).
Result<std::uint64_t> classify_pending(Ctx& ctx, std::uint32_t batch);
// Gathers the examples on the background reader, fits holding no connection, and saves only when the
// stored model's trained_at is still `seen` and the embedder was not replaced meanwhile.
// Errors: Db; the embedder's.
Status retrain_in_background(Ctx& ctx, std::optional<std::int64_t> seen);

}  // namespace vorlane::triage
