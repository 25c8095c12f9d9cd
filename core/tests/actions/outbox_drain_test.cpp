/*
 * Checks how queued mail changes leave the outbox, from pure decisions up to the loop running on
 * its own thread. Actions such as archive change the local labels and queue rows; a drain claims
 * the due rows, sends them through a recording provider and settles each as done, failed or
 * pending again. The tests compare three traces of that path: the calls the provider saw, the rows
 * left in the table and the events sent to subscribers. Most pass the clock in by hand, so a
 * backoff of minutes needs no waiting. The last two run the loop itself and watch how it sleeps,
 * wakes and stops.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "actions/actions.h"
#include "actions/fixture.h"
#include "actions/outbox.h"
#include "actions/outbox_drain.h"
#include "actions/recording_provider.h"
#include "actions/snooze.h"
#include "base/clock.h"
#include "support/eventually.h"
#include "support/killed_child.h"
#include "support/parked.h"
#include "sync/sync.h"

using namespace vorlane;
using namespace std::chrono_literals;
namespace outbox = actions::outbox;
using outbox::Outcome;
using outbox::Settle;

namespace {

// Fixture with one account whose provider records calls instead of making them. A test can empty
// the provider list to sign the account out and put the same object back later, with its recorded
// calls intact.
class Worker : public support::ActionsTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first: the context and the account id used below come from it.
    ActionsTest::SetUp();
    provider = std::make_shared<support::RecordingProvider>();
    ctx().edit_providers([&](auto& list) { list.push_back({account, provider}); });
  }
  // One inbox thread per id ("t1" holds "m1"), answered by local thread id.
  std::vector<std::int64_t> inbox_threads(std::initializer_list<const char*> ids) {
    // Ids are built by prefix, so "2" gives message "m2" in thread "t2". The rising dates keep the
    // messages distinct and in the order given.
    std::vector<support::Msg> msgs;
    std::int64_t date = 1000;
    for (const char* id : ids) msgs.push_back({std::string("m") + id, std::string("t") + id, date++, {"INBOX"}});
    std::vector<std::int64_t> threads;
    for (auto m : add(msgs)) threads.push_back(thread_of(m));
    return threads;
  }
  // Each row prints as its columns with a bar after each one, so a sent row reads
  // "modify|done|1|NULL|". The text shows kind, state, attempts and last error in one comparison,
  // in queue order.
  std::string rows() { return dump("SELECT kind, state, attempts, last_error FROM outbox ORDER BY id"); }
  std::shared_ptr<support::RecordingProvider> provider;
};

// The attempt limit lies at 12 for errors that may pass: a modify with a provider error is retried
// after attempt 11 and fails after 12. Errors that a repeat cannot cure, such as invalid input,
// fail at attempt 1. A send has no such limit, still being retried at 500, but becomes Uncertain
// as soon as the message may have left, since a blind repeat could deliver it twice.
TEST(OutboxSettle, DecidedByKindErrorAndAttempts) {
  const Outcome ok{};
  auto err = [](Error e, bool maybe_sent = false) { return Outcome{std::move(e), maybe_sent}; };
  struct Case {
    std::string_view kind;
    Outcome outcome;
    std::int64_t attempts;
    Settle want;
  } cases[] = {
      {"modify", ok, 1, Settle::Done},
      {"modify", err(Error::invalid_input("x")), 1, Settle::Failed},
      {"modify", err(Error::json("x")), 1, Settle::Failed},
      {"modify", err(Error::not_found("x")), 1, Settle::Failed},
      {"modify", err(Error::provider("x")), 11, Settle::Retry},
      {"modify", err(Error::provider("x")), 12, Settle::Failed},
      {"unsubscribe", err(Error::db(5, "busy")), 12, Settle::Failed},
      {"modify", err(Error::offline()), 500, Settle::Retry},
      // Signed out: no failure, however often, and no attempt used.
      {"modify", err(Error::auth("x")), 1, Settle::AwaitSignIn},
      {"unsubscribe", err(Error::auth("x")), 500, Settle::AwaitSignIn},
      {"send", err(Error::auth("x")), 500, Settle::Retry},
      {"send", err(Error::provider("x"), true), 1, Settle::Uncertain},
      {"send", err(Error::provider("x")), 500, Settle::Retry},
      {"send", err(Error::invalid_input("x")), 1, Settle::Failed},
      {"modify", err(Error::provider("x"), true), 1, Settle::Retry},  // only sends can have left
  };
  for (const auto& c : cases)
    EXPECT_EQ(outbox::settle(c.kind, c.outcome, c.attempts), c.want)
        << c.kind << " " << c.outcome.error->display() << " after " << c.attempts;
}

TEST(OutboxPlan, TrashFirstAndOneCallPerDistinctChange) {
  // Message and thread numbers are 1 in every operation, so the expected grouping can come only
  // from the provider id, the label and the direction.
  auto op = [](const char* p, const char* l, bool a) { return actions::LabelOp{1, p, 1, l, a}; };
  // Adding TRASH moves m1 to the plan's first list instead of becoming a label change; removing
  // INBOX stays an ordinary call, with nothing added and one label removed.
  EXPECT_EQ(outbox::plan_modify({op("m1", "TRASH", true), op("m1", "INBOX", false)}),
            (outbox::ModifyPlan{{"m1"}, {}, {{{"m1"}, {}, {"INBOX"}}}}));
  // Four operations shrink to two label calls and one entry in the second list. m3 and m1 lose the
  // same label, so they share a call with their ids sorted, while removing TRASH from m4 goes to
  // the list of its own.
  EXPECT_EQ(outbox::plan_modify({op("m3", "UNREAD", false), op("m2", "STARRED", true), op("m1", "UNREAD", false),
                                 op("m4", "TRASH", false)}),
            (outbox::ModifyPlan{{},
                                {"m4"},
                                {{{"m1", "m3"}, {}, {"UNREAD"}}, {{"m2"}, {"STARRED"}, {}}}}));
}

// The status (the changes going out) is told changed once per drain that took rows: the page reads it
// on that word, not on a timer.
namespace {
// Empties the receiver as it counts, so a second call reports only what came after the first.
// Events of other types are dropped on the way.
std::size_t status_told(Receiver<CoreEvent>& rx) {
  std::size_t n = 0;
  while (auto e = rx.try_recv()) n += e->get<CoreEvent::StatusChanged>() != nullptr;
  return n;
}
}  // namespace

TEST_F(Worker, DrainSendsEachRowOnceAndWakesSync) {
  const auto th = inbox_threads({"1", "2", "3"});
  ASSERT_TRUE(actions::archive(ctx(), {th[0], th[1]}));
  ASSERT_TRUE(actions::labels_action(ctx(), {th[2]}, "Trashed.",
                                     std::vector<actions::LabelChange>{{"TRASH", true, false}, {"INBOX", false, false}}));
  // The generation is read, and the subscription opened, after the actions have queued their rows,
  // so that what is measured below comes from the drain alone.
  const auto gen = ctx().sync.wake_generation();
  auto rx = ctx().subscribe();
  // The answer counts rows, one per thread, not provider calls: the third row alone makes two
  // calls, the trash and then the INBOX removal.
  EXPECT_EQ(outbox::drain_outbox_at(ctx(), now_ms()).value(), 3);
  EXPECT_EQ(status_told(rx), 1u);
  EXPECT_EQ(provider->calls(), (std::vector<std::string>{"modify m1 +[] -[INBOX]", "modify m2 +[] -[INBOX]",
                                                         "trash m3", "modify m3 +[] -[INBOX]"}));
  EXPECT_EQ(rows(), "modify|done|1|NULL|\nmodify|done|1|NULL|\nmodify|done|1|NULL|\n");
  // Three rows sent still wake sync just once. The empty drain that follows must leave the
  // generation alone, or each idle pass would start another sync.
  EXPECT_EQ(ctx().sync.wake_generation(), gen + 1);
  EXPECT_EQ(outbox::drain_outbox_at(ctx(), now_ms()).value(), 0);
  EXPECT_EQ(ctx().sync.wake_generation(), gen + 1);
  EXPECT_EQ(status_told(rx), 0u);
}

TEST_F(Worker, TransientFailuresBackOffThenGiveUpAndRevert) {
  const auto th = inbox_threads({"1"});
  ASSERT_TRUE(actions::archive(ctx(), {th[0]}));
  provider->fail(Error::provider("busy"));
  // The clock is a plain variable from here on; the drain judges due times by it, so moving it
  // forward stands for waiting.
  std::int64_t now = now_ms();
  ASSERT_EQ(outbox::drain_outbox_at(ctx(), now).value(), 1);
  const auto not_before = count("SELECT not_before FROM outbox");
  // After the first attempt the base delay is 1000 ms and the jitter picks from its upper half,
  // hence 500 to 1000 ms after the drain.
  EXPECT_GE(not_before, now + 500);
  EXPECT_LE(not_before, now + 1000);
  EXPECT_EQ(rows(), "modify|pending|1|provider error: busy|\n");
  EXPECT_EQ(outbox::drain_outbox_at(ctx(), now).value(), 0);  // not due yet

  auto rx = ctx().subscribe();
  // The longest backoff is 300'000 ms, so a step of 301'000 makes the row due at each pass. The
  // passes are attempts 2 to 12, and the twelfth is the one that gives up.
  for (int i = 2; i <= 12; ++i) {
    now += 301'000;
    ASSERT_EQ(outbox::drain_outbox_at(ctx(), now).value(), 1) << i;
  }
  EXPECT_EQ(rows(), "modify|failed|12|provider error: busy|\n");
  EXPECT_EQ(labels(), "m1|INBOX|\n");  // back to what the server still has
  std::vector<CoreEvent> told;
  // Status events are filtered out because each of these eleven drains takes a row and tells one.
  // What remains must be exactly the reverted thread, then the error message, in that order.
  while (auto e = rx.try_recv())
    if (!e->get<CoreEvent::StatusChanged>()) told.push_back(std::move(*e));
  EXPECT_EQ(told, (std::vector{CoreEvent::threads_changed({th[0]}),
                               CoreEvent::error("modify failed: provider error: busy")}));
}

TEST_F(Worker, SignedOutAccountKeepsItsChangesWaiting) {
  const auto th = inbox_threads({"1"});
  ASSERT_TRUE(actions::archive(ctx(), {th[0]}));
  // With no provider listed for the account, the drain takes it as signed out and the row meets an
  // auth error instead of a call.
  ctx().edit_providers([](auto& list) { list.clear(); });
  const std::string why = "sign-in required: account " + std::to_string(account) + " is not signed in";
  std::int64_t now = now_ms();
  // Thirty passes go well beyond the limit of 12 attempts, which shows that waiting for sign-in is
  // not counted. Each pass moves the clock by exactly the delay stored in the row, so the row is
  // due again at the next one.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(outbox::drain_outbox_at(ctx(), now).value(), 1) << i;
    const auto delay = count("SELECT not_before FROM outbox") - now;
    // The wait stays within five minutes however many passes have gone by, so that a new sign-in
    // is noticed reasonably soon.
    EXPECT_LE(delay, 300'000);
    now += delay;
  }
  EXPECT_EQ(rows(), "modify|pending|0|" + why + "|\n");
  EXPECT_EQ(labels(), "m1|NULL|\n");  // the archive stands
  EXPECT_EQ(sync::sync_status(ctx())->accounts.at(0).error, why);

  // Signing in again needs no other step: the same row is sent at its next due time, counts its
  // first attempt, and the account's error is cleared.
  ctx().edit_providers([&](auto& list) { list.push_back({account, provider}); });
  ASSERT_EQ(outbox::drain_outbox_at(ctx(), now).value(), 1);
  EXPECT_EQ(rows(), "modify|done|1|NULL|\n");
  EXPECT_EQ(provider->calls(), (std::vector<std::string>{"modify m1 +[] -[INBOX]"}));
  EXPECT_EQ(sync::sync_status(ctx())->accounts.at(0).error, std::nullopt);
}

TEST_F(Worker, RefusedRowsFailAtOnceAndFreeTheirKey) {
  const auto th = inbox_threads({"1"});
  ASSERT_TRUE(actions::archive(ctx(), {th[0]}));
  // A payload that cannot be read can be neither sent nor reverted: it fails as it is.
  ASSERT_TRUE(ctx().write()->exec("UPDATE outbox SET payload = 'not json'"));
  {
    // The inner block ends the write handle's life before the drain starts its own work on the
    // database.
    auto db = ctx().write();
    const auto msg = db->query_one<std::int64_t>("SELECT id FROM messages").value();
    // This change shares its key with the unreadable row and waits behind it. It can run in the
    // same drain only because a failed row no longer blocks the key. It is queued directly,
    // without touching the local labels, which is why STARRED does not show up in them later.
    OrderedJson star = {{"ops", {{{"m", msg}, {"p", "m1"}, {"t", th[0]}, {"l", "STARRED"}, {"a", true}}}}};
    ASSERT_TRUE(outbox::enqueue(*db, account, outbox::kind::kModify, outbox::thread_key(th[0]), star, 0, std::nullopt,
                                std::nullopt));
    // No handler exists for the kind "trash", so the row is refused by name instead of being
    // skipped or left pending.
    ASSERT_TRUE(outbox::enqueue(*db, account, "trash", "other", OrderedJson::object(), 0, std::nullopt, std::nullopt));
  }
  auto rx = ctx().subscribe();
  // Rows that fail count as taken just like the one that succeeds.
  EXPECT_EQ(outbox::drain_outbox_at(ctx(), now_ms()).value(), 3);
  const auto rows_now = rows();
  EXPECT_TRUE(rows_now.starts_with("modify|failed|1|json error: ")) << rows_now;
  EXPECT_TRUE(rows_now.ends_with("modify|done|1|NULL|\ntrash|failed|1|invalid input: unknown outbox kind trash|\n"))
      << rows_now;
  EXPECT_EQ(provider->calls(), (std::vector<std::string>{"modify m1 +[STARRED] -[]"}));
  EXPECT_EQ(labels(), "m1|NULL|\n");  // nothing reverted for the unreadable row
  // The first event must already be an error: a threads-changed event here would mean that the
  // unreadable row had been reverted after all.
  auto e = rx.try_recv();
  ASSERT_TRUE(e && e->get<CoreEvent::ErrorMessage>());
  EXPECT_TRUE(e->get<CoreEvent::ErrorMessage>()->message.starts_with("modify failed: json error: "));
  EXPECT_EQ(rx.try_recv(), CoreEvent::error("trash failed: invalid input: unknown outbox kind trash"));
}

TEST_F(Worker, StoredPayloadsThatRepeatAKeyFailUnread) {
  const auto th = inbox_threads({"1"});
  ASSERT_TRUE(actions::archive(ctx(), {th[0]}));
  const std::string m = std::to_string(count("SELECT id FROM messages")), t = std::to_string(th[0]);
  // The payload is put together as text because it has to hold the same key twice.
  auto op = [&](const char* label, const char* add) {
    return "[{\"m\":" + m + ",\"p\":\"m1\",\"t\":" + t + ",\"l\":\"" + label + "\",\"a\":" + add + "}]";
  };
  // Read leniently, the last "ops" would be sent, and on failure reverted: INBOX back on an archived thread.
  ASSERT_TRUE(ctx().write()->exec("UPDATE outbox SET payload = ?1",
                                  "{\"ops\":" + op("STARRED", "true") + ",\"ops\":" + op("INBOX", "false") + "}"));
  {
    auto db = ctx().write();
    // Queued with an empty object first, then overwritten by SQL, so the repeated "url" reaches
    // the table exactly as written.
    ASSERT_TRUE(outbox::enqueue(*db, account, outbox::kind::kUnsubscribe, "unsub:1", OrderedJson::object(), 0,
                                std::nullopt, std::nullopt));
    ASSERT_TRUE(db->exec("UPDATE outbox SET payload = ?1 WHERE kind = 'unsubscribe'",
                         R"({"method":"post","url":"https://a.example/u","url":"https://b.example/u"})"));
  }
  int net_calls = 0;
  // Both network steps of an unsubscribe are replaced by counters with successful answers. If the
  // payload were accepted, the row would go on to use them and the count would rise above zero.
  const outbox::UnsubNet net{[&](const std::string&) -> Result<std::vector<std::string>> {
                               ++net_calls;
                               return std::vector<std::string>{"93.184.216.34"};
                             },
                             [&](const std::string&, const std::string&, const std::string&) -> Result<int> {
                               ++net_calls;
                               return 200;
                             }};
  EXPECT_EQ(outbox::drain_outbox_at(ctx(), now_ms(), net).value(), 2);
  EXPECT_EQ(rows(), "modify|failed|1|json error: duplicate key \"ops\"|\n"
                    "unsubscribe|failed|1|json error: duplicate key \"url\"|\n");
  EXPECT_EQ(provider->calls(), std::vector<std::string>{});
  EXPECT_EQ(net_calls, 0);
  EXPECT_EQ(labels(), "m1|NULL|\n");  // still archived: nothing reverted
}

TEST_F(Worker, RowClaimedByAKilledProcessRunsAfterRestart) {
  const auto th = inbox_threads({"1"});
  ASSERT_TRUE(actions::archive(ctx(), {th[0]}));
  // A second process on the same file claims the row and dies holding it.
  const char said = support::kill_when_told(ctx(), [&](int tell) {
    // The child opens its own context on the same database path, so its claim goes through the
    // stored row and not through memory shared with the parent.
    auto other = Ctx::open(t.db_path, t.secrets, t.embedder);
    // A failed open, a failed claim and an empty queue all end up as 'n', and the parent then
    // stops before checking anything else.
    const bool claimed = other && outbox::claim(**other, outbox::state::kPending, now_ms()).value_or(std::nullopt);
    const char c = claimed ? 'y' : 'n';
    (void)!write(tell, &c, 1);
  });
  ASSERT_EQ(said, 'y');
  // Claiming already counts the attempt, so the row shows 1 although nothing was sent.
  EXPECT_EQ(rows(), "modify|claimed|1|NULL|\n");
  EXPECT_EQ(outbox::drain_outbox_at(ctx(), now_ms()).value(), 0);  // a claimed row blocks, and is not taken twice

  Core core = t.core();
  ASSERT_TRUE(core.start_background());  // recovery first, then the loop
  EXPECT_TRUE(support::eventually([&] { return !provider->calls().empty(); }));
  // The provider's call is recorded before the row is settled, so the core is shut down before the
  // rows are read.
  core.shutdown();
  EXPECT_EQ(provider->calls(), (std::vector<std::string>{"modify m1 +[] -[INBOX]"}));
  // Two attempts for a single call: the dead process used the first when it claimed, and the run
  // after recovery the second.
  EXPECT_EQ(rows(), "modify|done|2|NULL|\n");
}

TEST_F(Worker, LoopWakesDueSnoozesBeforeDrainingInTheSameCycle) {
  const auto th = inbox_threads({"1"});
  ASSERT_TRUE(actions::snooze(ctx(), {th[0]}, now_ms() + 60'000));
  // The snooze is made with a time still ahead and then moved back in the table, so that the loop
  // finds it overdue in its very first cycle.
  ASSERT_TRUE(ctx().write()->exec("UPDATE snoozes SET until = 1"));  // due when the loop starts
  {
    auto db = ctx().write();
    ASSERT_TRUE(outbox::enqueue(*db, account, "probe", "probe", OrderedJson::object(), 0, std::nullopt, std::nullopt));
  }
  // A row kind that notes what had happened when the drain ran it, and stops the loop after this cycle.
  auto rx = ctx().subscribe();
  StopFlag stop;
  // Atomic because the test polls it while the loop's thread writes it. The two plain variables
  // below are read only after the join.
  std::atomic<int> runs{0};
  std::vector<CoreEvent> before_drain;
  std::int64_t snoozed_at_drain = -1;
  // The probe is added to a copy of the normal kinds, so the loop can still handle the rest as
  // usual.
  auto kinds = outbox::action_kinds();
  kinds.push_back({"probe",
                   [&](Ctx& c, const outbox::OutboxRow&) {
                     while (auto e = rx.try_recv()) before_drain.push_back(std::move(*e));
                     snoozed_at_drain = c.read()->query_one<std::int64_t>("SELECT count(*) FROM snoozes").value();
                     stop = true;
                     ++runs;
                     return Outcome{};
                   },
                   nullptr});
  std::thread loop([&] { outbox::run_outbox_loop(t.ctx, stop, kinds); });
  EXPECT_TRUE(support::eventually([&] { return runs > 0; }));
  loop.join();
  ASSERT_EQ(runs, 1);
  // No snooze is left when the probe runs, so the wake came before the drain. The single event
  // collected by then is the woken thread's.
  EXPECT_EQ(snoozed_at_drain, 0);
  EXPECT_EQ(before_drain, std::vector<CoreEvent>{CoreEvent::threads_changed({th[0]})});
  // The wake and the drain share the cycle's clock reading: the thread was woken at the very time the
  // probe was claimed, so in the cycle that ran it.
  const auto list = actions::woken_threads(ctx()).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, th[0]);
  EXPECT_EQ(list[0].second, count("SELECT updated_at FROM outbox WHERE kind = 'probe'"));
  EXPECT_EQ(dump("SELECT state FROM outbox WHERE kind = 'probe'"), "done|\n");
  EXPECT_EQ(count("SELECT count(*) FROM threads WHERE in_inbox = 1"), 1);
}

// The loop sleeps with nothing due while nothing waits: writes it does not serve leave it asleep, a row
// written wakes it, a snooze or a row held back gives its sleep a due time, and the stop ends a sleep.
TEST_F(Worker, LoopRestsUntilARowIsWrittenOrDueAndStopsAtOnce) {
  const auto th = inbox_threads({"1"});
  std::atomic<int> runs{0};
  auto kinds = outbox::action_kinds();
  kinds.push_back({"probe", [&](Ctx&, const outbox::OutboxRow&) { return ++runs, Outcome{}; }, nullptr});
  StopFlag stop;
  std::thread loop([&] { outbox::run_outbox_loop(t.ctx, stop, kinds); });
  Alarm& work = ctx().outbox_work;
  // Waits until the loop is parked and keeps that state, so that a wake caused by the unrelated
  // write can be told apart from undisturbed sleep.
  const auto rest = support::at_rest(work);
  ASSERT_TRUE(ctx().write()->exec("UPDATE messages SET subject = 'read' WHERE thread_id = ?1", th[0]));
  support::expect_same_rest(work, rest);

  // The due time is part of the key, which keeps the two probes apart: neither can block the
  // other.
  auto enqueue = [&](std::int64_t not_before) {
    auto db = ctx().write();
    ASSERT_TRUE(outbox::enqueue(*db, account, "probe", "probe" + std::to_string(not_before), OrderedJson::object(),
                                not_before, std::nullopt, std::nullopt));
  };
  enqueue(0);
  ASSERT_TRUE(support::eventually([&] { return runs == 1; }));
  // The loop has to be asleep again before the next row is written, or the row could be picked up
  // by a cycle already under way.
  support::at_rest(work);

  enqueue(now_ms() + 3'600'000);
  // The loop has taken in the new row once its sleep has a real due time and no ring is still
  // waiting to be handled.
  ASSERT_TRUE(support::eventually([&] {
    const auto p = work.parked();
    return p.due && *p.due != Alarm::kNever && !p.rung;
  }));
  EXPECT_EQ(outbox::next_due(ctx(), now_ms()).value(), count("SELECT not_before FROM outbox WHERE state = 'pending'"));
  // Half an hour is sooner than the row's full hour, so the next due time moves from the row to
  // the snooze: the earlier of the two wins.
  ASSERT_TRUE(actions::snooze(ctx(), {th[0]}, now_ms() + 1'800'000));
  EXPECT_EQ(outbox::next_due(ctx(), now_ms()).value(), count("SELECT until FROM snoozes"));

  stop = true;  // the loop's sleep is due in half an hour: only the stop ends it now
  loop.join();
  // Still one run: stopping must not push the held-back row out early.
  EXPECT_EQ(runs, 1);
}

}  // namespace
