/*
 * Checks the outbox as a queue kept in a database table, with no provider and no loop running.
 * Rows are queued, put into a chosen state and then claimed at a clock time the test supplies,
 * which shows the order within a key and what blocks it. Other tests cover the retry delay, the
 * repair of rows left claimed at a restart, and the merging of label changes into a row not yet
 * tried. The last ones go through the public actions and their undo, to show that changes which
 * cancel out leave nothing to send.
 */
#include <gtest/gtest.h>

#include "actions/actions.h"
#include "actions/fixture.h"
#include "actions/outbox.h"
#include "base/clock.h"

using namespace vorlane;
namespace outbox = actions::outbox;

namespace {

// Fixture that builds queue situations by hand. Its rows carry an empty payload, since claiming
// looks at key, state and due time and not at what the row would do.
class Outbox : public support::ActionsTest {
 protected:
  // A row of the account with the given key, state and due time; answers its id.
  std::int64_t row(const std::string& key, std::string_view state, std::int64_t not_before,
                   std::string_view kind = outbox::kind::kModify) {
    auto db = ctx().write();
    auto client = outbox::enqueue(*db, account, kind, key, OrderedJson::object(), not_before, std::nullopt, std::nullopt);
    // EXPECT instead of ASSERT, because a fatal assertion returns without a value and so cannot be
    // used in a function that answers an id.
    EXPECT_TRUE(client);
    const auto id = db->query_one<std::int64_t>("SELECT id FROM outbox WHERE client_id = ?1", *client).value();
    // Enqueuing leaves the row pending, so the wanted state is set in a second step.
    EXPECT_TRUE(outbox::set_state(*db, id, state, std::nullopt, std::nullopt, 1));
    return id;
  }
  // Claims until nothing more is offered. Claimed rows are not finished here, so one key can give
  // at most one row per call.
  std::vector<std::int64_t> claim_all(std::string_view state, std::int64_t now) {
    std::vector<std::int64_t> out;
    while (auto r = outbox::claim(ctx(), state, now).value()) out.push_back(r->id);
    return out;
  }
};

TEST_F(Outbox, ClaimRunsEachKeyInOrderAndOnlyUnfinishedRowsBlock) {
  const std::int64_t now = 1'000'000;
  // Taken first, and still claimed when the last row of this key is added, so that one has to wait
  // until a1 is done.
  const auto a1 = row("a", "pending", 0);
  row("b", "pending", now + 1);  // not yet due: blocks its key
  row("b", "pending", 0);
  // Done, failed and cancelled rows count as finished: c2, d2 and e2 each stand behind one of them
  // and still run.
  row("c", "done", 0);
  const auto c2 = row("c", "pending", 0);
  row("d", "failed", 0);
  const auto d2 = row("d", "pending", now);  // due at exactly now
  row("e", "cancelled", 0);
  const auto e2 = row("e", "pending", 0);
  const auto f1 = row("f", "uncertain", 0);
  row("f", "pending", 0);  // behind an uncertain send
  const auto a2 = row("a", "pending", 0);  // behind a1, which stays claimed

  EXPECT_EQ(claim_all("pending", now), (std::vector<std::int64_t>{a1, c2, d2, e2}));
  // The same function serves another state: asked for uncertain rows, it hands out f1, which held
  // back the pending row behind it.
  EXPECT_EQ(claim_all("uncertain", now), (std::vector<std::int64_t>{f1}));
  // Once a1 is done, a2 runs.
  ASSERT_TRUE(outbox::set_state(*ctx().write(), a1, "done", std::nullopt, std::nullopt, now));
  auto next = outbox::claim(ctx(), "pending", now).value();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, a2);
  EXPECT_EQ(next->attempts, 1);
  EXPECT_EQ(next->kind, "modify");
  EXPECT_EQ(next->account_id, account);
  EXPECT_TRUE(next->payload.is_object());
  EXPECT_EQ(count("SELECT attempts FROM outbox WHERE id = " + std::to_string(a2)), 1);
}

TEST_F(Outbox, OnlyRowsDueOrUnderWayCountAsGoingOut) {
  const std::int64_t now = 1'000'000;
  row("a", "pending", 0);
  row("b", "pending", now);
  row("c", "claimed", 0);
  row("d", "uncertain", 0);
  row("e", "pending", now + 86'400'000, outbox::kind::kSend);  // scheduled for tomorrow
  row("f", "done", 0);
  row("g", "failed", 0);
  // At now the count is 4: both due pending rows, the claimed one and the uncertain one. A day
  // later the scheduled send has come due too, which makes 5.
  EXPECT_EQ(outbox::count_unfinished(*ctx().write(), now).value(), 4);
  EXPECT_EQ(outbox::count_unfinished(*ctx().write(), now + 86'400'000).value(), 5);
}

TEST(OutboxBackoff, DelayLiesBetweenHalfAndWholeOfTheBase) {
  struct Case {
    std::int64_t attempts, lo, hi;
  };
  // The base starts at 1000 ms and doubles from the second attempt: 2000 at 2, 256'000 at 9.
  // Attempt 10 would give 512'000 and is held at 300'000. Attempt 64 checks that the doubling does
  // not overflow on the way to that cap.
  for (const Case c : {Case{0, 500, 1000}, {1, 500, 1000}, {2, 1000, 2000}, {9, 128'000, 256'000},
                       {10, 150'000, 300'000}, {64, 150'000, 300'000}}) {
    // Each bound starts at the opposite end of the range, so it moves only when real samples push
    // it.
    std::int64_t seen_lo = c.hi, seen_hi = c.lo;
    // The jitter depends on the clock passed in, so walking it in steps of 7 ms samples the spread
    // without any random source.
    for (std::int64_t clock = 0; clock < 20000; clock += 7) {
      const auto d = outbox::backoff_delay(c.attempts, 1'700'000'000'000 + clock);
      ASSERT_GE(d, c.lo) << c.attempts;
      ASSERT_LE(d, c.hi) << c.attempts;
      seen_lo = std::min(seen_lo, d);
      seen_hi = std::max(seen_hi, d);
    }
    // The jitter spreads over the range rather than sitting at one end.
    EXPECT_LT(seen_lo, c.lo + (c.hi - c.lo) / 10) << c.attempts;
    // For attempt 1 this asks for at least one delay under 550 and one over 950.
    EXPECT_GT(seen_hi, c.hi - (c.hi - c.lo) / 10) << c.attempts;
  }
  const std::int64_t now = 5000;
  const auto at = outbox::retry_at(1, now);
  EXPECT_TRUE(at >= now + 500 && at <= now + 1000) << at;
}

TEST_F(Outbox, RecoveryAfterARestart) {
  const std::int64_t now = 2'000'000'000'000;
  auto db_exec = [&](const std::string& sql) { ASSERT_TRUE(ctx().write()->exec(sql)); };
  db_exec("INSERT INTO drafts (id, account_id, state, updated_at) VALUES (7, 1, 'sending', 0), (8, 1, 'sending', 0)");
  // Queues a send for a draft and marks it claimed by SQL, as a process that died would leave it.
  // Attempts stay at 0 because no real claim took place.
  auto send = [&](std::int64_t draft, bool bytes) {
    auto db = ctx().write();
    auto client = outbox::enqueue(*db, account, outbox::kind::kSend, "send:<" + std::to_string(draft) + ">",
                                  OrderedJson{{"draft_id", draft}, {"thread", nullptr}}, 0,
                                  bytes ? std::optional(std::vector<std::uint8_t>{'x'}) : std::nullopt, "<x>");
    EXPECT_TRUE(client);
    EXPECT_TRUE(db->exec("UPDATE outbox SET state = 'claimed' WHERE client_id = ?1", *client));
    return db->query_one<std::int64_t>("SELECT id FROM outbox WHERE client_id = ?1", *client).value();
  };
  // The stored bytes decide the outcome. Without them the send returns to pending; with them it
  // may already have left, so it becomes uncertain and is not simply repeated.
  const auto unsent = send(7, false), in_doubt = send(8, true);
  const auto modify = row("thread:1", "claimed", 0);
  const auto old_done = row("thread:2", "done", 0);
  const auto new_done = row("thread:3", "done", 0);
  const auto old_failed = row("thread:4", "failed", 0);
  // 604'800'000 ms are seven days. A done row one millisecond older is deleted and one exactly
  // that old stays, while a failed row is kept even past the limit.
  db_exec("UPDATE outbox SET updated_at = " + std::to_string(now - 604'800'001) + " WHERE id IN (" +
          std::to_string(old_done) + ", " + std::to_string(old_failed) + ")");
  db_exec("UPDATE outbox SET updated_at = " + std::to_string(now - 604'800'000) + " WHERE id = " +
          std::to_string(new_done));

  ASSERT_TRUE(outbox::recover_outbox(ctx(), now));
  EXPECT_EQ(dump("SELECT id, state, last_error, attempts FROM outbox ORDER BY id"),
            std::to_string(unsent) + "|pending|NULL|0|\n" + std::to_string(in_doubt) +
                "|uncertain|interrupted while sending|0|\n" + std::to_string(modify) + "|pending|NULL|0|\n" +
                std::to_string(new_done) + "|done|NULL|0|\n" + std::to_string(old_failed) + "|failed|NULL|0|\n");
  // Only the draft whose send is in doubt changes. Draft 7 stays in sending, as its row is about
  // to be tried again.
  EXPECT_EQ(dump("SELECT id, state FROM drafts ORDER BY id"), "7|sending|\n8|uncertain|\n");
}

TEST_F(Outbox, LabelOpsMergeIntoTheThreadsUntriedRow) {
  const auto ids = add({{.id = "m1", .thread = "t1", .date = 1, .labels = {"INBOX"}},
                        {.id = "m2", .thread = "t2", .date = 2, .labels = {"INBOX"}}});
  const auto t1 = thread_of(ids[0]), t2 = thread_of(ids[1]);
  auto op = [&](int i, std::int64_t t, const char* l, bool a) {
    return actions::LabelOp{ids[i], "m" + std::to_string(i + 1), t, l, a};
  };
  auto enqueue = [&](std::vector<actions::LabelOp> ops) {
    auto db = ctx().write();
    // Runs in a transaction because one call may write rows for several threads, and these should
    // be stored together or not at all.
    auto r = db->transact([&] { return outbox::enqueue_label_ops(*db, ops); });
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(std::vector<std::string>{});
  };
  auto payload = [&](const std::string& client) {
    return dump("SELECT state, payload FROM outbox WHERE client_id = '" + client + "'");
  };

  // A new row takes the operations unchanged, even a pair that cancels; one row per thread, ascending.
  const auto first = enqueue({op(1, t2, "INBOX", false), op(0, t1, "INBOX", false), op(0, t1, "INBOX", true)});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(payload(first[0]),
            R"(pending|{"ops":[{"m":)" + std::to_string(ids[0]) + R"(,"p":"m1","t":)" + std::to_string(t1) +
                R"(,"l":"INBOX","a":false},{"m":)" + std::to_string(ids[0]) + R"(,"p":"m1","t":)" +
                std::to_string(t1) + R"(,"l":"INBOX","a":true}]}|)" + "\n");
  // Merging: the same change again adds nothing; an opposite one cancels; an emptied row is cancelled.
  EXPECT_EQ(enqueue({op(1, t2, "INBOX", false)}), std::vector<std::string>{first[1]});
  EXPECT_EQ(count("SELECT json_array_length(payload, '$.ops') FROM outbox WHERE client_id = '" + first[1] + "'"), 1);
  // The stored removal and this addition cancel out. The row is kept with an empty list, so its
  // client id remains valid for whoever holds it.
  EXPECT_EQ(enqueue({op(1, t2, "INBOX", true)}), std::vector<std::string>{first[1]});
  EXPECT_EQ(payload(first[1]), "cancelled|{\"ops\":[]}|\n");

  // Once the worker has tried a row, later changes queue behind it in a row of their own.
  ASSERT_TRUE(outbox::claim(ctx(), "pending", now_ms()).value());
  const auto later = enqueue({op(0, t1, "STARRED", true)});
  ASSERT_EQ(later.size(), 1u);
  EXPECT_NE(later[0], first[0]);
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE op_key = 'thread:" + std::to_string(t1) + "'"), 2);

  // A thread that is not stored has no account to queue for.
  auto db = ctx().write();
  auto missing = outbox::enqueue_label_ops(*db, {op(0, 999, "INBOX", false)});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "not found: thread 999");
}

TEST_F(Outbox, ThousandTogglesLeaveAtMostOneRowToSend) {
  const auto ids = add({{.id = "m1", .thread = "t1", .date = 1, .labels = {"INBOX"}}});
  const std::vector<std::int64_t> thread{thread_of(ids[0])};
  // Even steps add the label and odd ones remove it, so the loop ends after 500 complete pairs
  // with nothing left to send.
  for (int i = 0; i < 1000; ++i) {
    auto r = i % 2 ? actions::remove_label(ctx(), thread, "Label_1") : actions::add_label(ctx(), thread, "Label_1");
    ASSERT_TRUE(r) << r.error().display();
  }
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE state <> 'cancelled'"), 0);
  // One more addition has no partner, so a single row with a single operation remains.
  ASSERT_TRUE(actions::add_label(ctx(), thread, "Label_1"));
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE state <> 'cancelled'"), 1);
  auto row = outbox::claim(ctx(), "pending", now_ms()).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(outbox::modify_ops(row->payload).value().size(), 1u);
  EXPECT_FALSE(outbox::claim(ctx(), "pending", now_ms()).value());
}

TEST_F(Outbox, ArchiveUndoneBeforeTheWorkerRunsSendsNothing) {
  // Both messages share a thread, so the archive queues one row for the two. m2's UNREAD shows
  // that undo restores only what the archive took away.
  const auto ids = add({{.id = "m1", .thread = "t1", .date = 1, .labels = {"INBOX"}},
                        {.id = "m2", .thread = "t1", .date = 2, .labels = {"INBOX", "UNREAD"}}});
  const auto token = actions::archive(ctx(), {thread_of(ids[0])}).value();
  ASSERT_TRUE(actions::undo(ctx(), token.token));
  EXPECT_FALSE(outbox::claim(ctx(), "pending", now_ms()).value());
  // The entry still names the row it queued, now cancelled.
  EXPECT_EQ(dump("SELECT o.state FROM undo_log u, json_each(u.outbox_client_ids) c JOIN outbox o "
                 "ON o.client_id = c.value"),
            "cancelled|\n");
  EXPECT_EQ(labels(), "m1|INBOX|\nm2|INBOX,UNREAD|\n");
}

TEST_F(Outbox, UndoAfterTheWorkerClaimedQueuesTheOppositeChange) {
  const auto ids = add({{.id = "m1", .thread = "t1", .date = 1, .labels = {"INBOX"}}});
  const auto token = actions::archive(ctx(), {thread_of(ids[0])}).value();
  // Claiming before the undo is the point: the archive may already be under way, so it can no
  // longer be cancelled in place.
  const auto sent = outbox::claim(ctx(), "pending", now_ms()).value();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(actions::undo(ctx(), token.token));
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE state = 'claimed'"), 1);
  // The reverse waits behind the claimed row, then runs.
  EXPECT_FALSE(outbox::claim(ctx(), "pending", now_ms()).value());
  // Finishing the first row frees the key. Without this order the server could get the addition
  // before the removal and end up archived.
  ASSERT_TRUE(outbox::set_state(*ctx().write(), sent->id, "done", std::nullopt, std::nullopt, now_ms()));
  auto reverse = outbox::claim(ctx(), "pending", now_ms()).value();
  ASSERT_TRUE(reverse);
  const auto ops = outbox::modify_ops(reverse->payload).value();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].l, "INBOX");
  EXPECT_TRUE(ops[0].a);
}

}  // namespace
