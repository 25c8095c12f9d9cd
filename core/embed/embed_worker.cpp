/*
 * Runs the background loop that brings stored vectors in line with the current embedder. Each
 * cycle removes vectors of other models first, then reads a batch of messages lacking a vector,
 * embeds it and stores the result. EmbedSchedule holds the state carried between cycles: a cursor
 * moving from newest to oldest mail, a failure count and the messages set aside; its outcome
 * methods update that state and return the wait before the next cycle. A pass that runs out of
 * mail starts again from the newest, and if that finds nothing the loop sleeps until rung or until
 * a message set aside is due.
 */
#include "embed/embed_worker.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "context/ctx.h"
#include "embed/chunks.h"
#include "embed/vectors.h"
#include "store/settings.h"

namespace vorlane::embed {
namespace {

// Limits the rows the subqueries pick, not the rows removed: all chunks of a picked message go
// together, so one step can delete somewhat more.
constexpr std::int64_t kPurgeRows = 2000;

void report(Ctx& ctx, const Error& e) { ctx.emit(CoreEvent::error("embedding: " + e.display())); }

bool paused(Ctx& ctx) {
  auto db = ctx.read_bg();
  return store::setting(*db, store::settings::kEmbedPaused);
}

}  // namespace

Result<bool> purge_old_model(Ctx& ctx) {
  const auto embedder = ctx.embedder();
  if (!embedder) return false;  // no model to keep
  const std::string model = embedder->model_id();
  auto db = ctx.write();
  store::Conn& conn = *db;
  const auto recorded = VL_TRY(store::get_setting(conn, store::settings::kEmbedStoredModel));
  if (recorded && recorded->is_string() && recorded->get<std::string>() == model) return false;
  auto tx = VL_TRY(conn.transaction());
  // Signatures go first because their subquery picks messages through the embeddings rows that the
  // next statement deletes.
  VL_CHECK(conn.exec("DELETE FROM embedding_signatures WHERE message_id IN "
                     "(SELECT message_id FROM embeddings WHERE model != ?1 LIMIT ?2)",
                     model, kPurgeRows));
  const auto removed = VL_TRY(conn.exec("DELETE FROM embeddings WHERE message_id IN "
                                        "(SELECT message_id FROM embeddings WHERE model != ?1 LIMIT ?2)",
                                        model, kPurgeRows));
  if (removed > 0) {
    VL_CHECK(tx.commit());
    ctx.vectors.clear();
    return true;
  }
  // The learned triage model was trained on the old vectors; a fresh store has none to drop.
  if (recorded) VL_CHECK(conn.exec("DELETE FROM triage_model"));
  // Reached only when the delete found nothing, so an interrupted purge leaves the new name
  // unrecorded and the next call resumes it.
  VL_CHECK(store::set_setting(conn, store::settings::kEmbedStoredModel, model));
  VL_CHECK(tx.commit());
  ctx.vectors.clear();
  if (recorded) ctx.triage_work.ring();  // triage trains a model for the new vectors
  return false;
}

Result<std::vector<Pending>> pending_before(Ctx& ctx, std::string_view model, std::size_t limit,
                                            std::optional<std::int64_t> cursor, const std::set<std::int64_t>& skip) {
  std::vector<Pending> out;
  auto db = ctx.read_bg();
  VL_CHECK(db->each(
      "SELECT id, internal_date, subject, from_name, body_text FROM messages m WHERE internal_date <= ?3 AND "
      "NOT EXISTS (SELECT 1 FROM embeddings e WHERE e.message_id = m.id AND e.chunk = 0 AND e.model = ?1) "
      "ORDER BY internal_date DESC LIMIT ?2",
      [&](const store::Row& r) {
        if (out.size() >= limit || skip.contains(r.i64(0))) return;
        out.push_back({r.i64(0), r.i64(1), r.text(2), r.text(3), r.text(4)});
      },
      model, static_cast<std::int64_t>(limit + skip.size()),
      cursor.value_or(std::numeric_limits<std::int64_t>::max())));
  return out;
}

Result<std::size_t> embed_messages(Ctx& ctx, Embedder& embedder, const std::vector<Pending>& rows) {
  std::vector<std::string> texts;
  std::vector<std::size_t> first;  // per row: its first text
  for (const auto& r : rows) {
    first.push_back(texts.size());
    for (auto& c : chunks(r.subject, r.from_name, r.body)) texts.push_back(std::move(c));
  }
  // End marker for the last row: rows giving 1, 3 and 2 texts make first 0, 1, 4, 6, so row 1 owns
  // vectors 1 to 3.
  first.push_back(texts.size());
  auto vecs = VL_TRY(embedder.embed(texts));
  if (vecs.size() != texts.size()) {
    return fail(Error::io("embedder answered " + std::to_string(vecs.size()) + " vectors for " +
                          std::to_string(texts.size()) + " texts"));
  }
  const std::string model = embedder.model_id();
  std::size_t stored = 0;
  // Taken only after the embedder has answered, so write access is not held during the
  // computation.
  auto db = ctx.write();
  store::Conn& conn = *db;
  auto tx = VL_TRY(conn.transaction());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Deleted since it was read: nothing to store.
    if (!VL_TRY(conn.query_opt<std::int64_t>("SELECT 1 FROM messages WHERE id = ?1", rows[i].id))) continue;
    const std::vector<std::vector<float>> mine(std::make_move_iterator(vecs.begin() + static_cast<std::ptrdiff_t>(first[i])),
                                               std::make_move_iterator(vecs.begin() + static_cast<std::ptrdiff_t>(first[i + 1])));
    VL_CHECK(store_vectors(ctx, conn, model, rows[i].id, mine));
    ++stored;
  }
  VL_CHECK(tx.commit());
  return stored;
}

Result<Batch> embed_pending_before(Ctx& ctx, std::size_t size, std::optional<std::int64_t> cursor) {
  auto embedder = ctx.embedder();
  if (!embedder) return Batch{};
  const auto rows = VL_TRY(pending_before(ctx, embedder->model_id(), size, cursor));
  if (rows.empty()) return Batch{};
  const auto stored = VL_TRY(embed_messages(ctx, *embedder, rows));
  // The date comes from the rows read, not those stored, so the cursor moves on even if messages
  // were deleted meanwhile.
  return Batch{stored, rows.back().internal_date};
}

bool EmbedSchedule::new_model(const std::string& m) {
  if (m == model) return false;
  model = m;
  cursor.reset();
  failures = 0;
  narrow_until.reset();
  skipped.clear();
  return true;
}

bool EmbedSchedule::power_due(Clock::time_point now) const {
  return !power_read_at || now - *power_read_at > timing.power_recheck;
}

void EmbedSchedule::power_read(bool battery, Clock::time_point now) {
  on_battery = battery;
  power_read_at = now;
}

std::size_t EmbedSchedule::batch_size() const {
  if (narrow_until) return 1;
  return on_battery ? kBatteryBatch : kMainsBatch;
}

std::set<std::int64_t> EmbedSchedule::skip_now(Clock::time_point now) {
  std::erase_if(skipped, [&](const auto& e) { return e.second <= now; });
  std::set<std::int64_t> out;
  for (const auto& [id, until] : skipped) out.insert(id);
  return out;
}

EmbedSchedule::Clock::duration EmbedSchedule::stored(std::int64_t oldest) {
  cursor = oldest;
  failures = 0;
  // Strictly older: with narrow_until at 100, another message dated 100 may still be the culprit,
  // so single-message batches end with the first one stored at 99 or below.
  if (narrow_until && oldest < *narrow_until) narrow_until.reset();
  return between_batches();
}

EmbedSchedule::Clock::duration EmbedSchedule::found_none(Clock::time_point now) {
  failures = 0;
  narrow_until.reset();
  // Without a cursor the search began at the newest mail, so only skipped messages can still be
  // waiting.
  if (!cursor) {
    if (skipped.empty()) return kUntilRung;
    const auto first = std::min_element(skipped.begin(), skipped.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
    return std::max(first->second - now, Clock::duration::zero());
  }
  cursor.reset();  // start again from the newest mail
  return between_batches();
}

EmbedSchedule::Clock::duration EmbedSchedule::failed(const std::vector<std::int64_t>& ids, std::int64_t oldest,
                                                     Clock::time_point now) {
  // The cursor stays put, so the next search starts at the same place. Three failures of a
  // 64-message batch set narrow_until; its messages then go singly, and one that fails three times
  // alone enters skipped, which lets the search move past it.
  if (++failures >= kFailuresBeforeSkip) {
    failures = 0;
    // A batch of several: find the culprit by taking its messages one at a time. A lone message: pass over it.
    if (ids.size() > 1) narrow_until = oldest;
    else if (ids.size() == 1) skipped[ids[0]] = now + timing.skip_for;
  }
  return timing.error;
}

namespace {

using Clock = EmbedSchedule::Clock;

// One cycle of the worker; answers the wait before the next.
Clock::duration cycle(Ctx& ctx, EmbedSchedule& s, const EmbedLoopOptions& options) {
  auto more = purge_old_model(ctx);
  if (!more) {
    report(ctx, more.error());
    return s.timing.error;
  }
  if (*more) return s.timing.purge_step;
  auto embedder = ctx.embedder();
  if (!embedder) return EmbedSchedule::kUntilRung;  // a profile still opening has none yet
  if (s.new_model(embedder->model_id())) {
    auto db = ctx.read_bg();
    (void)ctx.vectors.ensure_loaded(*db);  // a failed load is left to the next search
  }
  if (paused(ctx)) return EmbedSchedule::kUntilRung;
  // One reading serves both skip_now and found_none, so an entry kept by the first is still in the
  // future for the second.
  const auto now = Clock::now();
  if (s.power_due(now)) s.power_read(options.on_battery && options.on_battery(), now);
  auto rows = pending_before(ctx, s.model, s.batch_size(), s.cursor, s.skip_now(now));
  if (!rows) {
    report(ctx, rows.error());
    return s.timing.error;
  }
  if (rows->empty()) return s.found_none(now);
  const auto oldest = rows->back().internal_date;
  auto stored = embed_messages(ctx, *embedder, *rows);
  if (!stored) {
    report(ctx, stored.error());
    std::vector<std::int64_t> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    // The clock is read again because embedding may have taken long, and the skip period runs from
    // the failure.
    return s.failed(ids, oldest, Clock::now());
  }
  return s.stored(oldest);
}

}  // namespace

void run_embed_loop(std::shared_ptr<Ctx> ctx, StopFlag& stop) { run_embed_loop(std::move(ctx), stop, {}); }

void run_embed_loop(std::shared_ptr<Ctx> ctx, StopFlag& stop, EmbedLoopOptions options) {
  EmbedSchedule s;
  s.timing = options.timing;
  // Refers into *ctx, which the by-value shared_ptr keeps alive for the whole loop.
  Alarm& work = ctx->embed_work;
  while (!stop.load(std::memory_order_acquire)) {
    // Read before the cycle: mail written while it runs wakes the next one at once.
    const std::uint64_t seen = work.rings();
    work.sleep_for(seen, cycle(*ctx, s, options), stop);
  }
}

}  // namespace vorlane::embed
