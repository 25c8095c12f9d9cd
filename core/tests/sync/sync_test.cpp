/*
 * Drives the sync engine against in-memory mailboxes and checks what it leaves in the store and
 * which events it publishes. Most tests register a provider without an account, call sync_one by
 * hand until it answers false, then compare database rows with the provider's own listing. Events
 * are read by subscribing, acting and draining, so the place of the subscribe call decides what a
 * test sees. Faults come from FaultyProvider, and HeldMailbox stops a sync halfway; two tests
 * start the background threads and wait for a state instead of sleeping.
 */
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "api/core.h"
#include "embed/chunks.h"
#include "embed/vectors.h"
#include "mock/mock_provider.h"
#include "store/ingest.h"
#include "store/accounts.h"
#include "store/mail.h"
#include "store/settings.h"
#include "store/threads.h"
#include "support/eventually.h"
#include "support/faulty_provider.h"
#include "support/held_mailbox.h"
#include "support/test_ctx.h"
#include "support/view_counts.h"
#include "sync/engine.h"
#include "sync/sync.h"

using namespace vorlane;
using mock::MockProvider;

namespace {

// Takes out what is queued and returns without waiting. The events are consumed, so a second drain
// shows just what was published since the first; tests rely on this to look at one pass at a time.
std::vector<CoreEvent> drain(Receiver<CoreEvent>& rx) {
  std::vector<CoreEvent> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

// Keeps the order of the reports and their repeats, so callers can check both the sequence and the
// number of times a phase was told.
std::vector<std::string> phases(const std::vector<CoreEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto* p = std::get_if<CoreEvent::SyncProgress>(&e.payload)) out.push_back(p->phase);
  return out;
}

std::vector<std::string> errors(const std::vector<CoreEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto* p = std::get_if<CoreEvent::ErrorMessage>(&e.payload)) out.push_back(p->message);
  return out;
}

// For queries that answer one integer. A failed query makes value() throw, which gtest reports as
// a failure of the running test.
std::int64_t count(Ctx& ctx, const std::string& sql) { return ctx.read()->query_one<std::int64_t>(sql).value(); }

}  // namespace

TEST(Sync, DemoMailboxSyncsToIdle) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  auto mock = MockProvider::with_sample_mail(2000, 42);
  // No account id is given: the first pass creates the account row and writes its id back into
  // this entry, which is checked below through ctx.providers().
  ctx.edit_providers([&](auto& l) { l.push_back({std::nullopt, mock}); });
  auto rx = ctx.subscribe();
  bool more = true;
  // The third argument is the number of backfill pages a pass may take, and the answer says
  // whether work is left. The limit of 50 passes turns a sync that never finishes into a failed
  // check instead of a hang.
  for (int pass = 0; more && pass < 50; ++pass) more = sync::sync_one(ctx, mock, 4).value();
  EXPECT_FALSE(more);

  auto accounts = store::list_accounts(*ctx.read()).value();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].provider, "mock");
  EXPECT_EQ(accounts[0].display_name, "Sample mail");
  EXPECT_EQ(accounts[0].sync_state, "idle");
  EXPECT_EQ(ctx.providers()[0].account_id, accounts[0].id);

  // Every listed message is stored, in the thread the provider gives it.
  std::vector<MessageRef> listed;
  std::optional<std::string> token;
  do {
    auto page = mock->list_message_ids(std::nullopt, token, 500).value();
    listed.insert(listed.end(), page.refs.begin(), page.refs.end());
    token = page.next_page_token;
  } while (token);
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM messages"), static_cast<std::int64_t>(listed.size()));
  // The row count above covers the whole listing; this looks up one message in 97 (indices 0, 97,
  // 194 and so on) to check the thread ids.
  for (std::size_t i = 0; i < listed.size(); i += 97) {
    auto local = store::find_message(*ctx.read(), accounts[0].id, listed[i].id).value();
    ASSERT_TRUE(local) << listed[i].id;
    EXPECT_EQ(local->provider_thread_id, listed[i].thread_id);
  }
  support::expect_counts_consistent(*ctx.read());

  auto ph = phases(drain(rx));
  ASSERT_GE(ph.size(), 3u);
  EXPECT_EQ(ph.front(), "initial");
  EXPECT_EQ(ph.back(), "idle");
  // First 30 days, then inbox ready, then backfill pages; never back to an earlier phase.
  auto rank = [](const std::string& p) { return p == "initial" ? 0 : p == "inbox_ready" ? 1 : 2; };
  // A phase that is neither initial nor inbox_ready ranks 2, so backfill and idle reports are not
  // ordered against each other here. The sequence initial, inbox_ready, backfill gives 0, 1, 2 and
  // passes; a later initial would compare 2 with 0 and fail.
  for (std::size_t i = 1; i < ph.size(); ++i) EXPECT_LE(rank(ph[i - 1]), rank(ph[i])) << ph[i - 1] << " " << ph[i];
  EXPECT_NE(std::find(ph.begin(), ph.end(), "inbox_ready"), ph.end());

  auto status = sync::sync_status(ctx).value();
  ASSERT_EQ(status.accounts.size(), 1u);
  EXPECT_EQ(status.accounts[0].state, "idle");
  EXPECT_TRUE(status.online);
  EXPECT_EQ(status.embed_model, ctx.embedder()->model_id());

  // A later change on the server arrives through history; the unchanged labels are not written again.
  ASSERT_TRUE(mock->trash({listed[0].id}));
  EXPECT_FALSE(sync::sync_one(ctx, mock, 4).value());
  // The earlier drain emptied the queue, so these events belong to the history pass alone.
  for (const auto& e : drain(rx)) EXPECT_FALSE(std::holds_alternative<CoreEvent::LabelsChanged>(e.payload));
  // Trashing must relabel the stored message and keep its row: the second value() throws if the
  // lookup comes back empty.
  auto trashed = store::find_message(*ctx.read(), accounts[0].id, listed[0].id)->value();
  auto labels = store::message_labels(*ctx.read(), trashed.id);
  EXPECT_TRUE(labels->contains("TRASH"));
  support::expect_counts_consistent(*ctx.read());
}

// Every timed pass ends with a progress report: one that changed nothing tells the page nothing, or the app
// would wake every 30 s at rest; the pass that mends a failure is told again.
TEST(Sync, PassThatChangedNothingReportsNothing) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  auto faulty = std::make_shared<support::FaultyProvider>(MockProvider::with_sample_mail(300, 7));
  std::shared_ptr<Provider> p = faulty;
  ctx.edit_providers([&](auto& l) { l.push_back({std::nullopt, p}); });
  auto rx = ctx.subscribe();
  bool more = true;
  for (int pass = 0; more && pass < 50; ++pass) more = sync::sync_one(ctx, p, 4).value();
  ASSERT_EQ(phases(drain(rx)).back(), "idle");

  // The value is false because no work is left. Without .value(), as a few lines below, the same
  // macro would check that the pass failed.
  ASSERT_FALSE(sync::sync_one(ctx, p, 4).value());
  EXPECT_EQ(phases(drain(rx)), std::vector<std::string>{});

  faulty->fail_history = Error::offline();
  // Here the Result itself is tested: the pass must fail, and the failure must not be dressed up
  // as a progress report.
  ASSERT_FALSE(sync::sync_one(ctx, p, 4));
  EXPECT_EQ(phases(drain(rx)), std::vector<std::string>{});
  faulty->fail_history.reset();
  ASSERT_FALSE(sync::sync_one(ctx, p, 4).value());
  // Comparing the whole list demands exactly one report, so an idle told twice fails as well.
  EXPECT_EQ(phases(drain(rx)), std::vector<std::string>{"idle"});
}

TEST(Sync, ExpiredHistoryReconcilesOnceAndFailedBackfillPageResumes) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  auto faulty = std::make_shared<support::FaultyProvider>(MockProvider::with_sample_mail(1500, 42));
  std::shared_ptr<Provider> p = faulty;
  ctx.edit_providers([&](auto& l) { l.push_back({std::nullopt, p}); });
  // Listing calls: 30-day pages first, then backfill pages; fail the third backfill page once.
  faulty->fail_list_call = 0;
  ASSERT_TRUE(sync::sync_one(ctx, p, 0).has_value());  // budget 0: no backfill page yet
  // The number of listing calls in the first pass depends on the mailbox, so the failing call is
  // counted from here. If 2 calls were made, call 5 fails: calls 3 and 4 store their pages and the
  // third backfill page is refused.
  const int before = faulty->list_calls;
  faulty->fail_list_call = before + 3;
  // With std::nullopt the backfill has no page limit, so the pass runs on until it meets the
  // injected failure.
  auto r = sync::sync_one(ctx, p, std::nullopt);
  ASSERT_FALSE(r);
  const auto account = ctx.providers()[0].account_id.value();
  // Two layers: the Result of the query, and inside it the nullable column, which is empty when no
  // page is left to resume from.
  auto token = ctx.read()->query_one<std::optional<std::string>>(
      "SELECT backfill_page_token FROM accounts WHERE id = ?1", account);
  ASSERT_TRUE(token.value()) << "two pages stored, the token points at the third";
  const auto stored_before = count(ctx, "SELECT count(*) FROM messages");
  ASSERT_TRUE(sync::sync_one(ctx, p, std::nullopt).has_value());
  // list_tokens counts from 0 while calls count from 1. With before = 2 the failed call 5 is at
  // index 4, and the first call of the resumed pass, number 6, is at index 5, which is before + 3.
  EXPECT_EQ(faulty->list_tokens.at(before + 3), *token) << "the resumed pass starts at the failed page";
  EXPECT_GT(count(ctx, "SELECT count(*) FROM messages"), stored_before);

  auto rx = ctx.subscribe();
  // The fault stays set for the whole pass, so asking for history again after the reconcile would
  // meet the same expiry. A single reconcile report shows that the pass does not go round in
  // circles.
  faulty->fail_history = Error::history_expired();
  ASSERT_TRUE(sync::sync_one(ctx, p, std::nullopt).has_value());
  auto ph = phases(drain(rx));
  EXPECT_EQ(std::count(ph.begin(), ph.end(), "reconcile"), 1);
  EXPECT_EQ(faulty->history_calls > 0, true);
  auto accounts = store::list_accounts(*ctx.read()).value();
  EXPECT_EQ(accounts[0].sync_state, "idle");
}

TEST(Sync, RepeatedErrorIsAnnouncedOnce) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  auto faulty = std::make_shared<support::FaultyProvider>(MockProvider::with_sample_mail(5, 42));
  std::shared_ptr<Provider> p = faulty;
  ctx.edit_providers([&](auto& l) { l.push_back({std::nullopt, p}); });
  auto rx = ctx.subscribe();
  faulty->fail_profile = Error::provider("A");
  // Three passes fail with the same text and add one message. The different text B adds the
  // second, and the offline error after a good pass adds the third.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(sync::sync_one(ctx, p, 4));
  faulty->fail_profile = Error::provider("B");
  EXPECT_FALSE(sync::sync_one(ctx, p, 4));
  faulty->fail_profile.reset();
  // This success creates the account, which is why the next failure can name its address.
  EXPECT_TRUE(sync::sync_one(ctx, p, 4));
  faulty->fail_profile = Error::offline();
  EXPECT_FALSE(sync::sync_one(ctx, p, 4));
  EXPECT_FALSE(sync::sync_status(ctx)->online);
  auto errs = errors(drain(rx));
  // Before the first successful pass the provider has no account, so no address is named.
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0], "Sync failed: provider error: A");
  EXPECT_EQ(errs[1], "Sync failed: provider error: B");
  EXPECT_EQ(errs[2], "Sync failed for me@sample.example: offline");
  auto accounts = store::list_accounts(*ctx.read()).value();
  // The error is also kept on the account row, in its short form without the sentence around it.
  EXPECT_EQ(ctx.read()->query_one<std::optional<std::string>>("SELECT sync_error FROM accounts").value(), "offline");
}

TEST(Sync, BackoffIntervalsAndDecisions) {
  // Pairs of consecutive failures and seconds to wait: 30 doubled for each failure after the
  // first, capped at 300. Four failures give 30 * 8 = 240; five would give 480 and are cut to 300.
  const std::pair<std::uint32_t, std::int64_t> table[] = {{0, 30}, {1, 30}, {2, 60}, {3, 120},
                                                         {4, 240}, {5, 300}, {9, 300}};
  for (auto [n, secs] : table) EXPECT_EQ(sync::interval_secs(n), secs) << n;

  using namespace std::chrono_literals;
  sync::Schedule s;
  // Time is passed in as a value, so the waits are checked without sleeping. The test moves t0 by
  // hand and the real clock is not read.
  const auto t0 = sync::Schedule::Clock::time_point{} + 1000s;
  EXPECT_TRUE(s.due(t0, false, 0)) << "first pass at once";
  // A failure starts the wait from the time given. The second failure below is reported at the
  // same t0, so its 60 seconds are also counted from there.
  s.passed(t0, fail(Error::offline()));
  EXPECT_TRUE(s.waits());
  EXPECT_FALSE(s.due(t0 + 29s, false, 0));
  EXPECT_TRUE(s.due(t0 + 30s, false, 0));
  s.passed(t0, fail(Error::offline()));
  EXPECT_FALSE(s.due(t0 + 59s, false, 0));
  EXPECT_TRUE(s.due(t0 + 60s, false, 0));
  // The second argument is the wake flag. It overrides a backoff that still has 59 seconds to run.
  EXPECT_TRUE(s.due(t0 + 1s, true, 0)) << "a wake runs a pass";
  s.passed(t0, true);
  EXPECT_FALSE(s.waits()) << "more work: the next pass starts without waiting";
  EXPECT_TRUE(s.due(t0, false, 0));
  s.passed(t0, false);
  // The third argument of due is the number of outbox items pending now. Going from 3 to 0 makes a
  // pass due at once; staying at 0, as below, leaves the normal wait in force.
  s.previous_pending = 3;
  EXPECT_TRUE(s.due(t0 + 1s, false, 0)) << "the outbox just drained";
  s.previous_pending = 0;
  EXPECT_FALSE(s.due(t0 + 1s, false, 0));
}

TEST(Sync, BackgroundThreadsSyncAndShutdownJoins) {
  auto t = support::test_ctx();
  auto mock = MockProvider::with_sample_mail(30, 42);
  t.ctx->edit_providers([&](auto& l) { l.push_back({std::nullopt, mock}); });
  Core core = t.core();
  ASSERT_TRUE(core.start_background());
  ASSERT_TRUE(core.start_background());  // a second call starts nothing
  // The sync runs on its own thread, so the test polls the account row until the state arrives.
  EXPECT_TRUE(support::eventually(
      [&] { return count(*t.ctx, "SELECT count(*) FROM accounts WHERE sync_state = 'idle'") == 1; }));
  EXPECT_TRUE(t.ctx->sync.running.load());
  core.shutdown();
  EXPECT_FALSE(t.ctx->sync.running.load());
  // After shutdown no thread handle may be left, which shows that the threads were joined and not
  // just told to stop.
  EXPECT_TRUE(t.ctx->handles()->empty());
}

// A shutdown during a long first sync ends it with the fetches in flight: none begins after the stop, nothing
// is taken for a failure, and the next start resumes where it stopped.
TEST(Sync, ShutdownStopsAFirstSyncAfterTheFetchesInFlight) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  // Four listing pages; the fifth chunk's fetches wait at the gate, one per fetch worker.
  constexpr int kMessages = 2000;
  // The hundred fetches before the gate fill four whole chunks, 25 messages each, and these are
  // the rows the test expects after the stop.
  auto box = std::make_shared<support::HeldMailbox>(kMessages, 101);
  ctx.edit_providers([&](auto& l) { l.push_back({std::nullopt, box}); });
  auto rx = ctx.subscribe();
  Core core = t.core();
  ASSERT_TRUE(core.start_background());
  // All eight workers are known to be inside a fetch before the shutdown starts; otherwise the
  // stop could arrive before the chunk was under way.
  ASSERT_TRUE(box->wait_held(8));

  // Runs on another thread because shutdown cannot return while the fetches it waits for are held
  // at the gate, and it is this thread that opens it.
  auto shutdown = std::async(std::launch::async, [&] { core.shutdown(); });
  // The order matters from here. Requests made before the stop flag is up are allowed, so counting
  // starts after it; counting also starts before the gate opens, so that a request made by a
  // released worker is not missed.
  ASSERT_TRUE(support::eventually([&] { return ctx.stop.load(); }));
  box->count_from_now();
  box->open();
  shutdown.get();
  EXPECT_EQ(box->late(), 0) << "requests begun after the stop";
  EXPECT_FALSE(ctx.sync.running.load());
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM messages"), 100) << "the chunk cut short writes nothing";
  // The account stays in its initial state with no error, so the interruption is not recorded as a
  // failed sync.
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM accounts WHERE sync_state = 'initial' AND sync_error IS NULL"), 1);
  EXPECT_EQ(errors(drain(rx)), std::vector<std::string>{});

  ASSERT_TRUE(core.start_background());
  EXPECT_TRUE(support::eventually(
      [&] { return count(ctx, "SELECT count(*) FROM accounts WHERE sync_state = 'idle'") == 1; }));
  core.shutdown();
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM messages"), kMessages);
  // The first run makes 108 fetches, 100 stored and 8 thrown away. The second needs the 1900
  // messages still lacking, which gives 2008, or kMessages + 8.
  EXPECT_LE(box->fetches(), kMessages + 8) << "only the cut chunk's fetches are made again";
}

TEST(Sync, EvictionKeepsNewestOpenedMailWithinBudget) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  {
    // The block gives up the write handle before evict runs, since evict has to write to the same
    // store.
    auto db = ctx.write();
    auto acct = store::upsert_account(*db, "mock", "me@example.com", std::nullopt).value();
    // The ll suffix keeps the product in 64 bits: 400 days are 34,560,000,000 ms, beyond a 32-bit
    // int.
    const std::int64_t old = now_ms() - 400ll * 86'400'000;
    const std::string body(30 << 20, 'x');
    auto tx = db->transaction().value();
    // Opened at 1..4 (4 most recent), 30 MiB each: three fit into 100 MiB, the oldest-opened goes.
    for (int i = 1; i <= 4; ++i) {
      auto r = store::ingest::ingest(*db, acct, RawMessage{"o" + std::to_string(i), "t", {}, "Subject: o\r\n\r\n", old});
      // The large body is written straight into the row, together with a small number as opening
      // time; just the order of these times matters to the test.
      ASSERT_TRUE(db->exec("UPDATE messages SET body_text = ?2, opened_at = ?3 WHERE id = ?1", r->message_id, body, i));
    }
    // Never opened: evicted whatever its size.
    auto r = store::ingest::ingest(*db, acct, RawMessage{"n", "u", {}, "Subject: n\r\n\r\nsmall", old});
    ASSERT_TRUE(r);
    // Never opened either, like the message before it, but dated now: its age is what keeps it.
    auto fresh = store::ingest::ingest(*db, acct, RawMessage{"f", "v", {}, "Subject: f\r\n\r\nrecent", now_ms()});
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(tx.commit());
  }
  // Two bodies go: o1, pushed out by the budget, and n, which was not opened.
  EXPECT_EQ(sync::engine::evict(ctx).value(), 2u);
  auto kept = ctx.read()->query<std::string>(
      "SELECT provider_message_id FROM messages WHERE body_pending = 0 ORDER BY provider_message_id");
  EXPECT_EQ(kept.value(), (std::vector<std::string>{"f", "o2", "o3", "o4"}));
  // A second run finds nothing, so bodies already evicted are not counted again.
  EXPECT_EQ(sync::engine::evict(ctx).value(), 0u);
  // Eviction empties the text, marks the body as still to be fetched and clears the opening time;
  // the row itself stays.
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM messages WHERE provider_message_id = 'o1' AND body_text = '' "
                       "AND body_pending = 1 AND opened_at IS NULL"),
            1);
}

TEST(Sync, PassOverAllAccountsAnswersTheFirstFailure) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  std::shared_ptr<Provider> healthy = MockProvider::with_sample_mail(30, 42);
  auto faulty = std::make_shared<support::FaultyProvider>(MockProvider::with_sample_mail(5, 7));
  faulty->fail_profile = Error::provider("down");
  std::shared_ptr<Provider> broken = faulty;
  // The failing provider comes first, so a pass that stopped at the first error would not reach
  // the healthy one and the last check would fail.
  ctx.edit_providers([&](auto& l) {
    l.push_back({std::nullopt, broken});
    l.push_back({std::nullopt, healthy});
  });
  // Budget 0: the healthy account stops before its backfill with more to do; the failure still wins.
  auto bounded = sync::sync_pass(ctx, 0);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().display(), "provider error: down");
  // The other account was synced all the same.
  auto r = sync::sync_pass(ctx, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "provider error: down");
  // One idle account is the healthy one. The other fails in profile(), before an account row
  // exists for it.
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM accounts WHERE sync_state = 'idle'"), 1);
}

TEST(Sync, FetchWorkerThatThrowsFailsItsChunkOnly) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  auto faulty = std::make_shared<support::FaultyProvider>(MockProvider::with_sample_mail(20, 42));
  std::shared_ptr<Provider> p = faulty;
  ctx.edit_providers([&](auto& l) { l.push_back({std::nullopt, p}); });
  // apply is called directly here, without the pass that would otherwise create the account, so
  // the row is made by hand.
  const auto account = store::upsert_account(*ctx.write(), "mock", "me@sample.example", std::nullopt).value();
  std::vector<sync::engine::Op> ops;
  const auto page = p->list_message_ids(std::nullopt, std::nullopt, 500).value();
  for (const auto& r : page.refs) ops.push_back(sync::engine::Op::fetch(r.id));
  ASSERT_GT(ops.size(), 10u);

  faulty->throw_on_get = true;
  // An exception that left a thread function would end the whole process, so it has to come back
  // from apply as an ordinary error.
  auto failed = sync::engine::apply(ctx, account, ops);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "provider error: fetch worker failed");
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM messages"), 0);

  faulty->throw_on_get = false;
  // The same operations are applied again, which shows that the failed attempt left nothing behind
  // that stops a retry.
  ASSERT_TRUE(sync::engine::apply(ctx, account, ops));
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM messages"), static_cast<std::int64_t>(ops.size()));
}

// Reconciling after an expired history deletes the stored mail the server no longer has, whatever the
// listing window: a day count too large for the cutoff arithmetic reaches back to the start.
TEST(Sync, ReconcileDeletesMailGoneFromTheServerForAnyWindow) {
  // One day is 86,400,000 ms. The third window would be 8.64e19 ms, above the 64-bit limit of
  // about 9.22e18, and the last is the largest day count the type can hold.
  const std::optional<std::int64_t> windows[] = {std::nullopt, 30, 1'000'000'000'000,
                                                 std::numeric_limits<std::int64_t>::max()};
  for (const auto& days : windows) {
    SCOPED_TRACE(days ? std::to_string(*days) : "default");
    auto t = support::test_ctx();
    Ctx& ctx = *t.ctx;
    auto faulty = std::make_shared<support::FaultyProvider>(MockProvider::with_sample_mail(10, 42));
    std::shared_ptr<Provider> p = faulty;
    ctx.edit_providers([&](auto& l) { l.push_back({std::nullopt, p}); });
    // A complete sync comes first: it creates the account, and the next pass then begins by asking
    // for history, where the expiry is injected.
    ASSERT_TRUE(sync::sync_one(ctx, p, std::nullopt));
    const auto account = ctx.providers()[0].account_id.value();
    {
      auto db = ctx.write();
      if (days) {
        ASSERT_TRUE(store::set_setting(*db, "sync.list_days", *days));
      }
      auto tx = db->transaction().value();
      // This message exists in the store but not on the server. Its date, one day ago, lies inside
      // each of the windows tried, so the listing would have shown it if the server had it.
      ASSERT_TRUE(store::ingest::ingest(*db, account, RawMessage{"gone", "tg", {"INBOX"}, "Subject: g\r\n\r\nx",
                                                                now_ms() - 86'400'000}));
      ASSERT_TRUE(tx.commit());
    }
    faulty->fail_history = Error::history_expired();
    ASSERT_TRUE(sync::sync_one(ctx, p, std::nullopt));
    EXPECT_FALSE(store::find_message(*ctx.read(), account, "gone").value());
    // Guards against a reconcile that passes the check above by deleting the whole mailbox.
    EXPECT_GT(count(ctx, "SELECT count(*) FROM messages"), 0);
  }
}

// Fetched bodies are embedded before the batch takes the write lock and their vectors stored inside it
// (also into a loaded index); an embedder that fails leaves the vectors to the embedding worker and the
// mail is stored all the same.
TEST(Sync, StoresTheVectorsOfFetchedBodiesAndNeverFailsOnTheEmbedder) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing embedder" : "working embedder");
    auto t = support::test_ctx();
    Ctx& ctx = *t.ctx;
    t.embedder->fail = failing;
    // The index is loaded while the store is still empty, so whatever it holds at the end was
    // added by the sync and not read in by a later load.
    ASSERT_TRUE(ctx.vectors.ensure_loaded(*ctx.read()));
    auto mock = MockProvider::with_sample_mail(30, 7);
    ctx.edit_providers([&](auto& l) { l.push_back({std::nullopt, mock}); });
    bool more = true;
    for (int pass = 0; more && pass < 50; ++pass) {
      auto r = sync::sync_one(ctx, mock, 4);
      ASSERT_TRUE(r) << r.error().display();
      more = *r;
    }
    const auto messages = count(ctx, "SELECT count(*) FROM messages");
    ASSERT_GT(messages, 30);
    // Holds for the failing embedder too, because embed counts the call before it answers the
    // error.
    EXPECT_GT(t.embedder->embed_calls, 0);
    if (failing) {
      EXPECT_EQ(count(ctx, "SELECT count(*) FROM embeddings"), 0);
      continue;
    }
    // The name comes from FakeEmbedder's default dimension of 384. There must be one first chunk
    // for each stored message.
    EXPECT_EQ(count(ctx, "SELECT count(*) FROM embeddings WHERE chunk = 0 AND model = 'test-384'"), messages);
    EXPECT_EQ(static_cast<std::int64_t>(ctx.vectors.size()), count(ctx, "SELECT count(*) FROM embedding_signatures"));
    // Chunk 0 is made of the stored subject, sender name and body.
    auto [id, subject, from, body] = ctx.read()->query_one<std::int64_t, std::string, std::string, std::string>(
        "SELECT id, subject, from_name, body_text FROM messages ORDER BY id LIMIT 1").value();
    const auto want = t.embedder->vector_of(embed::chunks(subject, from, body)[0]);
    const auto got = embed::message_vector(*ctx.read(), id).value();
    double dot = 0;
    for (std::size_t i = 0; i < want.size(); ++i) dot += want[i] * got[i];
    // vector_of scales to unit length, so a faithful copy gives a dot product of about 1; the
    // margin allows for rounding.
    EXPECT_GT(dot, 0.999);
  }
}

// A store from before visible text was indexed: the one-time pass lists the invitations, whose summary is
// only in the raw message, and the next pass fetches them again and indexes it.
TEST(Sync, StoredInvitationsAreFetchedAgainForTheirText) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  auto mock = MockProvider::with_sample_mail(300, 7);
  ctx.edit_providers([&](auto& l) { l.push_back({std::nullopt, mock}); });
  bool more = true;
  for (int pass = 0; more && pass < 50; ++pass) more = sync::sync_one(ctx, mock, 4).value();
  // The condition is extended with AND below. It includes body_pending = 0, so reaching n again at
  // the end also proves that the bodies are back.
  const std::string invites = "SELECT count(*) FROM messages WHERE has_calendar != 0 AND body_pending = 0";
  const std::int64_t n = count(ctx, invites);
  ASSERT_GT(n, 0);
  EXPECT_EQ(count(ctx, invites + " AND search_text != ''"), n);

  {
    auto db = ctx.write();
    // Recreates the older store: the text is blanked and the marker that says it was indexed is
    // removed, so the one-time pass runs again.
    ASSERT_TRUE(db->exec_script(
        "UPDATE messages SET search_text = ''; DELETE FROM settings WHERE key = 'store.search_text_indexed'"));
  }
  EXPECT_FALSE(sync::sync_one(ctx, mock, 4).value());
  // The first pass sets the marker but has no text yet; the invitations get theirs in the second
  // pass.
  EXPECT_EQ(count(ctx, invites + " AND search_text != ''"), 0);
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM settings WHERE key = 'store.search_text_indexed'"), 1);
  EXPECT_FALSE(sync::sync_one(ctx, mock, 4).value());
  EXPECT_EQ(count(ctx, invites + " AND search_text != ''"), n);
  support::expect_counts_consistent(*ctx.read());
}

// The server's report of a label change the store already holds (the user's own, sent through the
// outbox) changes no row: its thread is not announced as changed. A change the store lacks is.
TEST(Sync, ALabelChangeAlreadyHeldAnnouncesNoThread) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  auto mock = MockProvider::with_sample_mail(300, 7);
  ctx.edit_providers([&](auto& l) { l.push_back({std::nullopt, mock}); });
  for (int pass = 0; pass < 50 && sync::sync_one(ctx, mock, 4).value(); ++pass) {}
  const auto account = store::list_accounts(*ctx.read()).value().at(0).id;
  std::vector<std::pair<std::string, store::LocalMessage>> inbox;  // provider id, stored message
  // Keeps the two messages in different threads. If they shared one, the thread would be announced
  // for the second message and the check on the first could not hold.
  std::set<std::int64_t> threads;
  const auto listed = mock->list_message_ids(std::nullopt, std::nullopt, 500).value();
  for (const auto& ref : listed.refs) {
    auto local = store::find_message(*ctx.read(), account, ref.id).value();
    // The label is tested before the insert, so a thread is not used up by a message outside the
    // inbox.
    if (local && store::message_labels(*ctx.read(), local->id)->contains("INBOX") && threads.insert(local->thread_id).second)
      inbox.emplace_back(ref.id, *local);
    if (inbox.size() == 2) break;
  }
  ASSERT_EQ(inbox.size(), 2u);
  const auto& held = inbox[0].second;
  const auto& fresh = inbox[1].second;
  // Only the first message loses the label locally, while the server then removes it from both.
  // The next history therefore brings one change already held and one that is new.
  ASSERT_TRUE(store::remove_message_labels(*ctx.write(), held.id, {"INBOX"}));
  ASSERT_TRUE(mock->modify_labels({inbox[0].first, inbox[1].first}, {}, {"INBOX"}));
  auto rx = ctx.subscribe();
  EXPECT_FALSE(sync::sync_one(ctx, mock, 4).value());
  std::set<std::int64_t> announced;
  for (const auto& e : drain(rx))
    if (auto* c = std::get_if<CoreEvent::ThreadsChanged>(&e.payload)) announced.insert(c->thread_ids.begin(), c->thread_ids.end());
  EXPECT_FALSE(announced.contains(held.thread_id));
  EXPECT_TRUE(announced.contains(fresh.thread_id));
  // fresh is a copy taken before the pass, so its id is used to read the labels from the store
  // again.
  EXPECT_FALSE(store::message_labels(*ctx.read(), fresh.id)->contains("INBOX"));
}
