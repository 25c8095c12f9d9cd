#include "embed/embed_worker.h"

#include <gtest/gtest.h>

#include <thread>

#include "embed/fixture.h"
#include "embed/vectors.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/parked.h"
#include "support/test_ctx.h"

using namespace vorlane;
using namespace vorlane::embed;
using namespace std::chrono_literals;
using embed_test::add_messages;
using embed_test::count;
using Clock = std::chrono::steady_clock;

namespace {

using support::eventually;

// The test embedder, failing every call that holds a text containing "poison".
class PoisonEmbedder final : public Embedder {
 public:
  std::size_t dim() const override { return inner.dim(); }
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    for (const auto& t : texts) {
      if (t.find("poison") != std::string::npos) {
        ++poisoned_calls;
        return fail(Error::io("cannot embed"));
      }
    }
    return inner.embed(texts);
  }
  std::string model_id() const override { return inner.model_id(); }
  Result<std::vector<float>> embed_query(const std::string& text) override { return inner.embed_query(text); }
  support::FakeEmbedder inner;
  std::atomic<int> poisoned_calls{0};
};

// A running worker, stopped and joined when it goes.
struct Worker {
  Worker(std::shared_ptr<Ctx> c, EmbedLoopOptions o) : ctx(std::move(c)) {
    thread = std::thread([this, o] { run_embed_loop(ctx, ctx->stop, o); });
  }
  ~Worker() { join(); }
  Clock::duration join() {
    const auto start = Clock::now();
    ctx->stop = true;
    if (thread.joinable()) thread.join();
    return Clock::now() - start;
  }
  std::shared_ptr<Ctx> ctx;
  std::thread thread;
};

EmbedSchedule::Timing quick() {
  EmbedSchedule::Timing t;
  t.purge_step = t.error = t.mains = 1ms;
  return t;
}

std::string stored_model(Ctx& ctx) {
  auto db = ctx.read();
  auto v = store::get_setting(*db, store::settings::kEmbedStoredModel);
  return v && *v && (*v)->is_string() ? (*v)->get<std::string>() : "";
}

std::int64_t embedded(Ctx& ctx) { return count(ctx, "SELECT count(*) FROM embeddings WHERE chunk = 0"); }

}  // namespace

TEST(EmbedSchedule, PacesByPowerSource) {
  const auto t0 = Clock::now();
  EmbedSchedule s;
  EXPECT_TRUE(s.power_due(t0));  // never read
  s.power_read(false, t0);
  EXPECT_EQ(s.batch_size(), 64u);
  EXPECT_EQ(s.stored(500), Clock::duration(20ms));
  EXPECT_EQ(s.cursor, 500);
  EXPECT_FALSE(s.power_due(t0 + 60s));  // read again only once older than a minute
  EXPECT_TRUE(s.power_due(t0 + 60s + 1ms));
  s.power_read(true, t0 + 61s);
  EXPECT_EQ(s.batch_size(), 8u);
  EXPECT_EQ(s.stored(400), Clock::duration(5s));
  // Nothing found: with a cursor start over from the newest at the batch pace, without one wait for mail.
  EXPECT_EQ(s.found_none(t0), Clock::duration(5s));
  EXPECT_FALSE(s.cursor);
  EXPECT_EQ(s.found_none(t0), EmbedSchedule::kUntilRung);
  s.cursor = 7;
  EXPECT_FALSE(s.new_model(""));  // the initial model id is empty
  EXPECT_TRUE(s.new_model("m2"));
  EXPECT_FALSE(s.cursor);
  EXPECT_FALSE(s.new_model("m2"));
}

TEST(EmbedSchedule, ABatchThatKeepsFailingIsNarrowedThenItsCulpritPassedOver) {
  const auto t0 = Clock::now();
  EmbedSchedule s;
  s.power_read(false, t0);
  s.cursor = 1000;
  const std::vector<std::int64_t> batch = {9, 8, 7};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.batch_size(), 64u) << i;
    EXPECT_EQ(s.failed(batch, 700, t0), Clock::duration(30s));
  }
  EXPECT_EQ(s.batch_size(), 1u);  // one at a time through the failed batch's span
  EXPECT_EQ(s.stored(900), Clock::duration(20ms));
  EXPECT_EQ(s.batch_size(), 1u);
  for (int i = 0; i < 3; ++i) s.failed({8}, 800, t0);
  EXPECT_EQ(s.skip_now(t0), (std::set<std::int64_t>{8}));
  EXPECT_EQ(s.cursor, 900);  // the cursor stays; the query passes over the skipped message
  s.stored(700);
  EXPECT_EQ(s.batch_size(), 1u);  // still at the span's oldest receive time
  s.stored(600);
  EXPECT_EQ(s.batch_size(), 64u);
  EXPECT_EQ(s.skip_now(t0 + 1h - 1ms), (std::set<std::int64_t>{8}));
  EXPECT_EQ(s.found_none(t0 + 1h - 1ms), Clock::duration(20ms)) << "a cursor: from the newest again";
  EXPECT_EQ(s.found_none(t0 + 1h - 1ms), Clock::duration(1ms)) << "no cursor: until the passed-over one is due";
  EXPECT_TRUE(s.skip_now(t0 + 1h).empty());  // tried again after an hour
}

TEST(EmbedWorker, PurgesOldVectorsInStepsAndDropsTheTriageModelOnlyOnAChange) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  auto put_triage_model = [&] {
    auto db = ctx.write();
    ASSERT_TRUE(db->exec("INSERT OR REPLACE INTO triage_model VALUES ('people', x'00', 0, 1, 0)"));
  };
  put_triage_model();
  // A fresh store records the model and keeps the triage model.
  EXPECT_EQ(purge_old_model(ctx), false);
  EXPECT_EQ(stored_model(ctx), "test-384");
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM triage_model"), 1);

  const auto ids = add_messages(ctx, 2500);
  {
    auto db = ctx.write();
    auto tx = db->transaction();
    ASSERT_TRUE(tx);
    for (auto id : ids) ASSERT_TRUE(store_vectors(ctx, *db, "old", id, {{0.5f, -0.5f}}));
    ASSERT_TRUE(store_vectors(ctx, *db, "test-384", ids[0], {{0.5f, -0.5f}}));  // already current
    ASSERT_TRUE(store::set_setting(*db, store::settings::kEmbedStoredModel, "old"));
    ASSERT_TRUE(tx->commit());
  }
  {
    auto db = ctx.read();
    ASSERT_TRUE(ctx.vectors.ensure_loaded(*db));
  }
  EXPECT_EQ(purge_old_model(ctx), true);
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM embeddings WHERE model = 'old'"), 499);
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM embedding_signatures"), 500);
  EXPECT_FALSE(ctx.vectors.loaded());
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM triage_model"), 1);
  EXPECT_EQ(purge_old_model(ctx), true);
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM embeddings WHERE model = 'old'"), 0);
  EXPECT_EQ(stored_model(ctx), "old");
  EXPECT_EQ(purge_old_model(ctx), false);
  EXPECT_EQ(stored_model(ctx), "test-384");
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM triage_model"), 0);
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM embeddings"), 1);
  put_triage_model();
  EXPECT_EQ(purge_old_model(ctx), false);  // nothing changed: the triage model stays
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM triage_model"), 1);
}

TEST(EmbedWorker, PagesNewestFirstWithoutRepeatingOrSkippingSharedReceiveTimes) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  const auto ids = add_messages(ctx, {{.date = 10}, {.date = 20}, {.date = 20}, {.date = 30}, {.date = 40}});
  {
    // Vectors of another model leave a message pending.
    auto db = ctx.write();
    ASSERT_TRUE(store_vectors(ctx, *db, "other", ids[4], {{1.0f}}));
  }
  std::optional<std::int64_t> cursor;
  std::vector<std::size_t> stored;
  std::vector<std::int64_t> cursors;
  for (int i = 0; i < 5; ++i) {
    auto b = embed_pending_before(ctx, 2, cursor);
    ASSERT_TRUE(b) << b.error().display();
    stored.push_back(b->stored);
    if (!b->next) break;
    cursor = b->next;
    cursors.push_back(*cursor);
  }
  EXPECT_EQ(stored, (std::vector<std::size_t>{2, 2, 1, 0}));
  EXPECT_EQ(cursors, (std::vector<std::int64_t>{30, 20, 10}));
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM embeddings WHERE chunk = 0 AND model = 'test-384'"), 5);
  EXPECT_EQ(t.embedder->embed_calls, 3);
}

TEST(EmbedWorker, MessageDeletedBeforeTheWriteIsPassedOver) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  const auto ids = add_messages(ctx, 3);
  auto rows = pending_before(ctx, "test-384", 10, std::nullopt);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  {
    auto db = ctx.write();
    ASSERT_TRUE(db->exec("DELETE FROM messages WHERE id = ?1", ids[1]));
  }
  EXPECT_EQ(embed_messages(ctx, *t.embedder, *rows), 2u);
  EXPECT_EQ(embedded(ctx), 2);
}

// Having embedded everything the worker sleeps with nothing due: writes it does not serve leave it asleep,
// new mail wakes it, and the stop ends the sleep (nothing else could have).
TEST(EmbedWorker, EmbedsEverythingThenRestsUntilMailArrivesOrTheStop) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  const auto ids = add_messages(ctx, 150);
  std::atomic<int> power_reads{0};
  Worker w(t.ctx, {.on_battery = [&] { return ++power_reads, false; }});
  ASSERT_TRUE(eventually([&] { return embedded(ctx) == 150; }));
  EXPECT_EQ(t.embedder->embed_calls, 3);  // 64 + 64 + 22
  EXPECT_EQ(ctx.vectors.size(), 150u);    // loaded when the worker first saw the model, then kept up

  const auto rest = support::at_rest(ctx.embed_work);
  {
    auto db = ctx.write();
    ASSERT_TRUE(db->exec("UPDATE messages SET subject = 'seen' WHERE id = ?1", ids[0]));
    ASSERT_TRUE(store::set_setting(*db, store::settings::kEmbedPaused.key, false));
  }
  support::expect_same_rest(ctx.embed_work, rest);

  add_messages(ctx, {{.date = 5000}});
  ASSERT_TRUE(eventually([&] { return embedded(ctx) == 151; }));
  support::at_rest(ctx.embed_work);
  w.join();  // returns at all: the stop ended a sleep with nothing due
  EXPECT_EQ(power_reads, 1);
}

TEST(EmbedWorker, OnBatteryBatchesOfEightAreSpacedOut) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  add_messages(ctx, 20);
  auto timing = quick();
  timing.battery = 3s;
  Worker w(t.ctx, {.on_battery = [] { return true; }, .timing = timing});
  ASSERT_TRUE(eventually([&] { return embedded(ctx) >= 8; }));
  EXPECT_EQ(embedded(ctx), 8);
  ASSERT_TRUE(eventually([&] { return embedded(ctx) >= 16; }));
  EXPECT_EQ(embedded(ctx), 16);
}

TEST(EmbedWorker, PausedItEmbedsNothingButStillPurges) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  const auto ids = add_messages(ctx, 5);
  {
    auto db = ctx.write();
    ASSERT_TRUE(store_vectors(ctx, *db, "old", ids[0], {{1.0f}}));
    ASSERT_TRUE(store::set_setting(*db, store::settings::kEmbedStoredModel, "old"));
    ASSERT_TRUE(store::set_setting(*db, store::settings::kEmbedPaused.key, true));
  }
  Worker w(t.ctx, {.timing = quick()});
  ASSERT_TRUE(eventually([&] { return stored_model(ctx) == "test-384"; }));
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM embeddings"), 0);
  support::at_rest(ctx.embed_work);  // paused: asleep until a setting changes
  EXPECT_EQ(t.embedder->embed_calls, 0);
  {
    auto db = ctx.write();
    ASSERT_TRUE(store::set_setting(*db, store::settings::kEmbedPaused.key, false));
  }
  ctx.embed_work.ring();  // as Core::set_setting does
  EXPECT_TRUE(eventually([&] { return embedded(ctx) == 5; }));
}

TEST(EmbedWorker, AModelChangeReembedsEverythingUnderTheNewModel) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  add_messages(ctx, 100);
  Worker w(t.ctx, {.timing = quick()});
  ASSERT_TRUE(eventually([&] { return embedded(ctx) == 100; }));
  {
    auto db = ctx.write();
    ASSERT_TRUE(db->exec("INSERT INTO triage_model VALUES ('people', x'00', 0, 1, 0)"));
  }
  ctx.set_embedder(std::make_shared<support::FakeEmbedder>(16));
  ASSERT_TRUE(eventually([&] {
    return count(ctx, "SELECT count(*) FROM embeddings WHERE chunk = 0 AND model = 'test-16'") == 100;
  }));
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM embeddings WHERE model != 'test-16'"), 0);
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM triage_model"), 0);
  EXPECT_EQ(stored_model(ctx), "test-16");
}

// A message the embedder always refuses, newest of all: the worker narrows its batch to single messages,
// embeds every other message, and tries the refused one again later.
TEST(EmbedWorker, ARefusedBatchDoesNotHoldBackOlderMail) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  std::vector<embed_test::Row> rows(100);
  for (int i = 0; i < 100; ++i) rows[static_cast<std::size_t>(i)].date = 1000 + i;
  rows[99].body = "poison";
  const auto ids = add_messages(ctx, rows);
  auto embedder = std::make_shared<PoisonEmbedder>();
  ctx.set_embedder(embedder);
  auto events = ctx.subscribe();
  auto timing = quick();
  timing.skip_for = 300ms;
  Worker w(t.ctx, {.timing = timing});
  ASSERT_TRUE(eventually([&] { return embedded(ctx) == 99; }));
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM embeddings WHERE message_id = " + std::to_string(ids[99])), 0);
  const int after_skip = embedder->poisoned_calls;
  EXPECT_GE(after_skip, 6);  // three as a batch, three alone
  EXPECT_TRUE(eventually([&] { return embedder->poisoned_calls > after_skip; }));  // tried again later
  auto e = events.try_recv();
  ASSERT_TRUE(e);
  auto* err = std::get_if<CoreEvent::ErrorMessage>(&e->payload);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "embedding: io error: cannot embed");
}

// A profile opened before its embedder is installed: the worker waits for one instead of failing.
TEST(EmbedWorker, WaitsForAnEmbedderToBeInstalled) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  add_messages(ctx, 3);
  ctx.set_embedder(nullptr);
  EXPECT_EQ(purge_old_model(ctx), false);
  EXPECT_EQ(embed_pending_before(ctx, 64, std::nullopt)->stored, 0u);
  Worker w(t.ctx, {.timing = quick()});
  std::this_thread::sleep_for(20ms);
  ctx.set_embedder(t.embedder);
  EXPECT_TRUE(eventually([&] { return embedded(ctx) == 3; }));
}
