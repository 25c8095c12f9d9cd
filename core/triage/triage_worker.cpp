#include "triage/triage_worker.h"

#include <chrono>
#include <set>

#include "base/clock.h"
#include "store/settings.h"
#include "triage/decision.h"
#include "triage/model.h"

namespace vorlane::triage {
namespace {

constexpr auto kRetry = std::chrono::seconds(2);

struct Seen {
  bool enabled = true;
  bool learned = true;
  bool stale = false;
  std::optional<std::int64_t> trained_at;
};

// Stale: an example newer than the model, or no model this embedder can use (a training inside a sync
// batch may have failed and left the batch to the rules).
Result<Seen> look(Ctx& ctx, std::size_t dim) {
  auto db = ctx.read_bg();
  Seen s;
  s.enabled = VL_TRY(store::read_setting(*db, store::settings::kTriageEnabled));
  s.learned = VL_TRY(store::read_setting(*db, store::settings::kTriageLearned));
  s.trained_at = VL_TRY(model::trained_at(*db));
  if (s.enabled && s.learned) {
    const auto newest = VL_TRY(db->query_one<std::int64_t>("SELECT coalesce(max(created_at), 0) FROM triage_examples"));
    s.stale = newest > s.trained_at.value_or(0) || !VL_TRY(model::Model::load(*db, dim)).has_value();
  }
  return s;
}

}  // namespace

void run_loop(std::shared_ptr<Ctx> ctx, StopFlag& stop) {
  LoopState state;
  while (!stop.load(std::memory_order_acquire)) {
    const std::uint64_t seen = ctx->triage_work.rings();
    auto r = run_once(*ctx, state);
    if (!r) ctx->emit(CoreEvent::error("triage: " + r.error().display()));
    ctx->triage_work.sleep_for(seen, r ? Alarm::Clock::duration::max() : kRetry, stop);
  }
}

Result<std::uint64_t> run_once(Ctx& ctx, LoopState& state) {
  const auto embedder = ctx.embedder();
  if (!embedder) return 0;  // nothing to decide with until one is installed
  std::uint64_t total = 0;
  while (const auto n = VL_TRY(classify_pending(ctx, kBatch))) total += n;
  const std::size_t dim = embedder->dim();
  const auto before = VL_TRY(look(ctx, dim));
  if (before.stale) VL_CHECK(retrain_in_background(ctx, before.trained_at));
  const auto after = VL_TRY(look(ctx, dim));
  // The first cycle has nothing to compare with, except a model this very cycle trained.
  const bool changed = state.observed ? state.enabled != after.enabled || state.learned != after.learned ||
                                            state.trained_at != after.trained_at
                                      : before.trained_at != after.trained_at;
  if (changed) total += VL_TRY(reclassify_all(ctx, kBatch));
  state = {true, after.enabled, after.learned, after.trained_at};
  return total;
}

Result<std::uint64_t> classify_pending(Ctx& ctx, std::uint32_t batch) {
  std::set<std::int64_t> threads;
  std::size_t looked = 0;
  {
    const auto embedder = ctx.embedder();
    if (!embedder) return 0;
    auto db = ctx.write();
    auto tx = VL_TRY(db->transaction());
    const auto ids = VL_TRY(db->query<std::int64_t>(
        "SELECT id FROM messages WHERE split_id IS NULL ORDER BY internal_date, id LIMIT ?1", std::int64_t{batch}));
    if (ids.empty()) return 0;
    looked = ids.size();
    const auto env = VL_TRY(Env::load(*db, *embedder));
    for (auto id : ids) {
      const auto c = VL_TRY(classify_with(env, *db, *embedder, id));
      if (c.changed) threads.insert(c.thread_id);
    }
    VL_CHECK(tx.commit());
  }
  if (!threads.empty()) ctx.emit(CoreEvent::threads_changed({threads.begin(), threads.end()}));
  return looked;
}

Status retrain_in_background(Ctx& ctx, std::optional<std::int64_t> seen) {
  const auto embedder = ctx.embedder();
  if (!embedder) return {};
  const std::int64_t at = now_ms();
  model::TrainingSet set;
  {
    auto db = ctx.read_bg();
    set = VL_TRY(model::training_set(*db, *embedder));
  }
  const auto trained = VL_TRY(model::fit(set, *embedder));
  auto db = ctx.write();
  auto tx = VL_TRY(db->transaction());
  // Someone else trained (or the model was purged) meanwhile, or the embedder changed: this one is stale.
  const auto now = ctx.embedder();
  if (VL_TRY(model::trained_at(*db)) != seen || !now || now->model_id() != embedder->model_id()) return {};
  VL_CHECK(trained.save(*db, set.counts, at));
  return tx.commit();
}

}  // namespace vorlane::triage
