#include <gtest/gtest.h>

#include <thread>

#include "actions/fixture.h"
#include "mock/mock_provider.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/parked.h"
#include "sync/sync.h"
#include "triage/decision.h"
#include "triage/examples.h"
#include "triage/model.h"
#include "triage/triage_worker.h"

using namespace vorlane;

namespace {

std::vector<std::size_t> batches(Receiver<CoreEvent>& rx) {
  std::vector<std::size_t> out;
  while (auto e = rx.try_recv())
    if (auto* p = std::get_if<CoreEvent::ThreadsChanged>(&e->payload)) out.push_back(p->thread_ids.size());
  return out;
}

class Worker : public support::ActionsTest {
 protected:
  std::optional<std::int64_t> trained_at() { return triage::model::trained_at(*ctx().read()).value(); }
  void set(std::string_view key, bool on) { ASSERT_TRUE(store::set_setting(*ctx().write(), key, on)); }
};

TEST_F(Worker, ClassifiesInBatchesOfFiftyThenRetrainsOnNewerExamples) {
  std::vector<support::Msg> msgs;
  for (int i = 0; i < 120; ++i)
    msgs.push_back({.id = "m" + std::to_string(i), .thread = "t" + std::to_string(i), .date = i, .labels = {"INBOX"}});
  const auto ids = add(msgs);
  auto rx = ctx().subscribe();
  triage::LoopState state;
  // The first batch trains through its environment; the cycle neither retrains nor re-decides everything.
  EXPECT_EQ(triage::run_once(ctx(), state).value(), 120u);
  EXPECT_EQ(batches(rx), (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE split_id IS NULL"), 0);
  const auto first = trained_at();
  ASSERT_TRUE(first);
  EXPECT_EQ(triage::run_once(ctx(), state).value(), 0u);
  EXPECT_EQ(trained_at(), first);

  // An example newer than the model: trained again off the write lock, then every inbox message re-decided.
  while (now_ms() <= *first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(triage::record_example(*ctx().write(), ids[0], triage::source::kMove, "receipts"));
  ASSERT_TRUE(triage::run_once(ctx(), state));
  ASSERT_TRUE(trained_at());
  EXPECT_GT(*trained_at(), *first);
  EXPECT_EQ(dump("SELECT n_examples FROM triage_model WHERE split_id = 'receipts'"), "1|\n");
  EXPECT_EQ(dump("SELECT split_id, triage_reason FROM messages WHERE id = " + std::to_string(ids[0])),
            "receipts|You moved this to Receipts.|\n");

  // Learning off: never retrained, though the examples are newer; the change itself re-decides.
  set(store::settings::kTriageLearned.key, false);
  while (now_ms() <= *trained_at()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(triage::record_example(*ctx().write(), ids[1], triage::source::kStar, std::nullopt));
  const auto kept = trained_at();
  EXPECT_GT(triage::run_once(ctx(), state).value(), 0u);
  EXPECT_EQ(trained_at(), kept);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE triage_reason LIKE 'Similar to%'"), 0);
}

TEST_F(Worker, ASaveWaitsForNobodyElseHavingTrained) {
  add({{.id = "m1", .thread = "t1"}});
  ASSERT_TRUE(triage::retrain_in_background(ctx(), std::nullopt));
  const auto first = trained_at();
  ASSERT_TRUE(first);
  // Seen before the first save: this training is stale and dropped.
  ASSERT_TRUE(triage::retrain_in_background(ctx(), std::nullopt));
  EXPECT_EQ(trained_at(), first);
  ASSERT_TRUE(ctx().write()->exec("UPDATE triage_model SET trained_at = 5"));
  ASSERT_TRUE(triage::retrain_in_background(ctx(), 5));
  EXPECT_GT(trained_at(), 5);
}

// A training that fails inside a sync batch leaves the batch to the rules: the mail is stored and sorted, and
// the worker trains once the embedder works, then re-decides the mail.
TEST(WorkerAfterSync, AFailedTrainingInABatchLeavesItToTheRulesAndTheWorkerTrainsLater) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  // A model id of its own, so the process-wide cold-start set is not built yet for it.
  auto embedder = std::make_shared<support::FakeEmbedder>(17);
  embedder->fail = true;
  ctx.set_embedder(embedder);
  auto mock = mock::MockProvider::with_sample_mail(30, 7);
  ctx.edit_providers([&](auto& l) { l.push_back({std::nullopt, mock}); });
  bool more = true;
  for (int pass = 0; more && pass < 20; ++pass) {
    auto r = sync::sync_one(ctx, mock, 4);
    ASSERT_TRUE(r) << r.error().display();
    more = *r;
  }
  auto count = [&](const char* sql) { return ctx.read()->query_one<std::int64_t>(sql).value(); };
  EXPECT_GT(count("SELECT count(*) FROM messages"), 30);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE split_id IS NULL"), 0);
  EXPECT_GT(count("SELECT count(*) FROM messages WHERE split_id = 'newsletters'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM triage_model"), 0);

  triage::LoopState state;
  EXPECT_FALSE(triage::run_once(ctx, state));  // still failing: the cycle reports it
  embedder->fail = false;
  const auto redecided = triage::run_once(ctx, state);
  ASSERT_TRUE(redecided) << redecided.error().display();
  EXPECT_GT(count("SELECT count(*) FROM triage_model"), 0);
  EXPECT_GT(*redecided, 0u);
}

}  // namespace

namespace {

// Having classified what there was, the loop sleeps with nothing due: a label change leaves it asleep, new
// mail and a new example wake it, and the stop ends its sleep (nothing else could have).
TEST_F(Worker, LoopRestsUntilMailOrAnExampleArrivesAndStopsAtOnce) {
  const auto first = add({{.id = "m1", .thread = "t1"}})[0];
  StopFlag stop;
  std::thread loop([&] { triage::run_loop(t.ctx, stop); });
  Alarm& work = ctx().triage_work;
  auto unclassified = [&] { return count("SELECT count(*) FROM messages WHERE split_id IS NULL"); };
  ASSERT_TRUE(support::eventually([&] { return unclassified() == 0; }));
  auto rest = support::at_rest(work);
  ASSERT_TRUE(ctx().write()->exec("UPDATE messages SET unread = 0 WHERE id = ?1", first));
  support::expect_same_rest(work, rest);

  add({{.id = "m2", .thread = "t2"}});
  ASSERT_TRUE(support::eventually([&] { return unclassified() == 0; }));
  rest = support::at_rest(work);
  const auto trained = trained_at();
  while (now_ms() <= trained.value_or(0)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(triage::record_example(*ctx().write(), first, triage::source::kMove, "receipts"));
  ASSERT_TRUE(support::eventually([&] { return trained_at() != trained; }));
  support::at_rest(work);

  stop = true;
  loop.join();
}

TEST_F(Worker, StartsWithTheCoreAndStopsWithIt) {
  ASSERT_TRUE(store::set_setting(*ctx().write(), store::settings::kTriageLearned.key, false));
  add({{.id = "m1", .thread = "t1", .from = "Shop <noreply@shop.example>"}});
  Core core = t.core();
  ASSERT_TRUE(core.start_background());
  support::eventually([&] { return count("SELECT count(*) FROM messages WHERE split_id IS NULL") == 0; });
  core.shutdown();
  EXPECT_EQ(dump("SELECT split_id FROM messages"), "notifications|\n");
}

}  // namespace

namespace {

TEST_F(Worker, WithoutAnEmbedderNothingRunsAndExplainSaysWhy) {
  const auto m = add({{.id = "m1", .thread = "t1"}})[0];
  ctx().set_embedder(nullptr);
  triage::LoopState state;
  EXPECT_EQ(triage::run_once(ctx(), state).value(), 0u);
  EXPECT_EQ(triage::explain_triage(ctx(), m).error().display(), "invalid input: no embedding model is installed");
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE split_id IS NULL"), 1);
}

}  // namespace
