#pragma once
// The embedding worker (vl-embed): keeps the stored vectors complete for the current embedder. It first purges the
// vectors of any other model, 2000 rows a step, then embeds every message still lacking a chunk-0 vector of
// the current model, newest first, in batches paced by the power source; `embed.paused` holds it.
//
//   std::thread t([&] { embed::run_embed_loop(ctx, ctx->stop); });      // Core::start_background does this
//   auto more = VL_TRY(embed::purge_old_model(ctx));                       // one purge step
//   auto [stored, next] = VL_TRY(embed::embed_pending_before(ctx, 64, cursor));
//
// A batch the embedder keeps refusing does not hold back older mail: after three failures in a row it is
// retried a message at a time, and a message that fails alone three times is passed over for an hour.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/wake.h"
#include "provider/embedder.h"

namespace vorlane {
class Ctx;
}

namespace vorlane::embed {

// Deletes the vectors of up to 2000 rows of other models than the current embedder's; once none remain,
// records the current model in `embed.stored_model` (dropping the learned triage model when another model
// was recorded before). Answers whether old vectors remain. Errors: Db, Json (a damaged stored model).
Result<bool> purge_old_model(Ctx& ctx);

// A message to embed, as read from the store.
struct Pending {
  std::int64_t id = 0;
  std::int64_t internal_date = 0;
  std::string subject, from_name, body;
};
// Up to `limit` messages received at or before `cursor` (any time without one) that lack a chunk-0 vector
// of `model`, newest first; the ids in `skip` are passed over. Errors: Db.
Result<std::vector<Pending>> pending_before(Ctx& ctx, std::string_view model, std::size_t limit,
                                            std::optional<std::int64_t> cursor,
                                            const std::set<std::int64_t>& skip = {});
// Embeds all chunks of the messages in one call, then stores them in one write transaction, passing over
// messages deleted meanwhile. Answers how many were stored. Errors: the embedder's; Io when it answers the
// wrong number of vectors; Db.
Result<std::size_t> embed_messages(Ctx& ctx, Embedder& embedder, const std::vector<Pending>& rows);

struct Batch {
  std::size_t stored = 0;
  std::optional<std::int64_t> next;  // the receive time of the batch's oldest message; none when it found none
};
// One batch of `size` messages with the current embedder. Errors: as pending_before and embed_messages.
Result<Batch> embed_pending_before(Ctx& ctx, std::size_t size, std::optional<std::int64_t> cursor);

// The worker's decisions, kept apart from threads and clocks so they can be tested.
struct EmbedSchedule {
  using Clock = std::chrono::steady_clock;
  using ms = std::chrono::milliseconds;
  // Nothing to wait for but a ring of the worker's alarm (new mail, a setting, an embedder).
  static constexpr Clock::duration kUntilRung = Clock::duration::max();
  struct Timing {
    ms purge_step{20}, error{30'000}, mains{20}, battery{5'000};
    ms power_recheck{60'000};  // the power source is read again once older than this
    ms skip_for{3'600'000};    // how long a message that fails alone is passed over
  };
  static constexpr int kFailuresBeforeSkip = 3;
  static constexpr std::size_t kMainsBatch = 64, kBatteryBatch = 8;

  Timing timing;
  std::string model;  // seen on the previous cycle
  std::optional<std::int64_t> cursor;
  bool on_battery = false;
  std::optional<Clock::time_point> power_read_at;
  int failures = 0;                          // in a row, of the batch at the cursor
  std::optional<std::int64_t> narrow_until;  // one message a batch until the cursor is older than this
  std::map<std::int64_t, Clock::time_point> skipped;  // message id -> when it is tried again

  // Whether `m` differs from the model of the previous cycle; a new model starts over from the newest mail.
  bool new_model(const std::string& m);
  bool power_due(Clock::time_point now) const;
  void power_read(bool battery, Clock::time_point now);
  std::size_t batch_size() const;
  // The messages passed over now (those due again are forgotten).
  std::set<std::int64_t> skip_now(Clock::time_point now);
  // What follows each outcome of a batch: the wait before the next cycle. With nothing found and no cursor
  // it waits for new mail, or for the first passed-over message to be due again.
  Clock::duration stored(std::int64_t oldest);
  Clock::duration found_none(Clock::time_point now);
  Clock::duration failed(const std::vector<std::int64_t>& ids, std::int64_t oldest, Clock::time_point now);
  Clock::duration between_batches() const { return on_battery ? timing.battery : timing.mains; }
};

struct EmbedLoopOptions {
  std::function<bool()> on_battery;  // the power source; none: mains power
  EmbedSchedule::Timing timing;
};
// Runs until `stop` is set: at once from a wait, or after the cycle in progress. Between cycles it sleeps on
// `ctx->embed_work` for the schedule's wait; without an embedder, while paused, or with nothing to embed it
// sleeps until rung. Errors become `error` events "embedding: {error}" and a 30-second wait; the worker
// never stops on one.
void run_embed_loop(std::shared_ptr<Ctx> ctx, StopFlag& stop);
void run_embed_loop(std::shared_ptr<Ctx> ctx, StopFlag& stop, EmbedLoopOptions options);

}  // namespace vorlane::embed
