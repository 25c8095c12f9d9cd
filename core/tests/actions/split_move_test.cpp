/*
 * Checks moving threads to a split by hand: the new decision on each message, the example row, the
 * sender's remembered split, the change event, and the undo that takes them back. Tests set
 * earlier decisions with plain SQL through decide(), move, and compare dumps taken before and
 * after. The inverse that a move leaves in undo_log is JSON, and both its exact text and what its
 * reader refuses are pinned here.
 */
#include <gtest/gtest.h>

#include <regex>

#include "actions/actions.h"
#include "actions/fixture.h"
#include "triage/moves.h"

using namespace vorlane;

namespace {

class SplitMove : public support::ActionsTest {
 protected:
  void SetUp() override {
    support::ActionsTest::SetUp();
    // The move finds the split by id and uses the name "News" in its texts, so the row must exist
    // before a test moves anything there.
    ASSERT_TRUE(ctx().write()->exec("INSERT INTO splits (id, name, position) VALUES ('news', 'News', 6)"));
  }
  // The messages must share one thread, since only the first one's thread is returned.
  std::int64_t thread(const std::vector<support::Msg>& msgs) { return thread_of(add(msgs)[0]); }
  std::string decisions() {
    return dump("SELECT provider_message_id, split_id, triage_reason, triage_confidence FROM messages ORDER BY id");
  }
  // An empty string means the sender has no row; "NULL|" means there is a row without a split.
  std::string moved(std::string_view email) {
    return dump("SELECT moved_split FROM triage_senders WHERE email = '" + std::string(email) + "'");
  }
  void decide(std::string_view message, std::optional<std::string> split, std::optional<std::string> reason,
              std::optional<double> confidence) {
    ASSERT_TRUE(ctx().write()->exec(
        "UPDATE messages SET split_id = ?2, triage_reason = ?3, triage_confidence = ?4 WHERE provider_message_id = ?1",
        message, split, reason, confidence));
  }
};

TEST_F(SplitMove, TokenEntryAndThirtySecondWindow) {
  const auto t = thread({{.id = "m1", .thread = "t1", .labels = {"INBOX"}}});
  auto first = actions::move_to_split(ctx(), {t}, "news");
  ASSERT_TRUE(first) << first.error().display();
  auto second = actions::move_to_split(ctx(), {t}, "news").value();

  std::smatch m;
  // Two lowercase hex numbers without leading zeros: the creation time in milliseconds, then a
  // sequence number that may be 0.
  ASSERT_TRUE(std::regex_match(first->token, m, std::regex("split-([1-9a-f][0-9a-f]*)-(0|[1-9a-f][0-9a-f]*)")))
      << first->token;
  const auto created = std::stoll(m[1].str(), nullptr, 16);
  const auto seq = std::stoull(m[2].str(), nullptr, 16);
  // The sequence number tells apart two moves made in the same millisecond; the second token's
  // must be exactly one higher.
  EXPECT_EQ(second.token.substr(second.token.rfind('-') + 1), (std::ostringstream() << std::hex << seq + 1).str());
  EXPECT_EQ(first->description, "Moved to News.");
  EXPECT_EQ(first->expires_at, created + 30'000);
  EXPECT_EQ(dump("SELECT created_at, expires_at, outbox_client_ids, undone FROM undo_log WHERE token = '" +
                 first->token + "'"),
            std::to_string(created) + "|" + std::to_string(created + 30'000) + "|[]|0|\n");
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);  // a move stays local

  // The last millisecond still counts: expires_at + 1 is refused and expires_at works. The late
  // refusal does not use the token up, but a successful undo does, so the third call no longer
  // finds it.
  EXPECT_EQ(actions::undo(ctx(), second.token, second.expires_at + 1).error().display(),
            "invalid input: too late to undo");
  EXPECT_TRUE(actions::undo(ctx(), second.token, second.expires_at));
  EXPECT_EQ(actions::undo(ctx(), second.token, second.expires_at).error().display(),
            "not found: undo token " + second.token);
}

TEST_F(SplitMove, UndoRestoresEveryDecisionExactlyIncludingNulls) {
  const auto t = thread({{.id = "m1", .thread = "t1", .date = 1, .labels = {"INBOX"}, .from = "shop@x.com"},
                         {.id = "m2", .thread = "t1", .date = 2, .labels = {"INBOX"}, .from = "shop@x.com"},
                         {.id = "m3", .thread = "t1", .date = 3, .labels = {"INBOX"}, .from = "shop@x.com"}});
  // 0.8125 is 13/16, which binary floating point holds exactly, so it survives the trip through
  // JSON without rounding. m3 is left undecided to cover a row of NULLs.
  decide("m1", "receipts", "The subject looks like a receipt or order.", 0.8125);
  decide("m2", "people", std::nullopt, std::nullopt);
  ASSERT_TRUE(ctx().write()->exec("INSERT INTO triage_model VALUES ('people', x'00', 0, 1, 1)"));
  const std::string before = decisions();
  auto rx = ctx().subscribe();

  const auto token = actions::move_to_split(ctx(), {t}, "news").value();
  EXPECT_EQ(decisions(), "m1|news|You moved this to News.|1.0|\nm2|news|You moved this to News.|1.0|\n"
                         "m3|news|You moved this to News.|1.0|\n");
  EXPECT_EQ(dump("SELECT split_id FROM threads"), "news|\n");
  // One example for the whole thread, not one for each message.
  EXPECT_EQ(dump("SELECT m.provider_message_id, e.split_id, e.source FROM triage_examples e "
                 "JOIN messages m ON m.id = e.message_id"),
            "m3|news|move|\n");
  EXPECT_EQ(moved("shop@x.com"), "news|\n");
  EXPECT_EQ(rx.try_recv(), CoreEvent::threads_changed({t}));
  // Newest message first, every key written.
  EXPECT_EQ(dump("SELECT inverse FROM undo_log"),
            R"({"kind":"split_move","messages":[{"id":3,"splitId":null,"reason":null,"confidence":null},)"
            R"({"id":2,"splitId":"people","reason":null,"confidence":null},{"id":1,"splitId":"receipts",)"
            R"("reason":"The subject looks like a receipt or order.","confidence":0.8125}],"exampleIds":[1],)"
            R"("senders":[{"accountId":1,"email":"shop@x.com","movedSplit":null}],"threadIds":[)" +
                std::to_string(t) + "]}|\n");

  ASSERT_TRUE(actions::undo(ctx(), token.token));
  EXPECT_EQ(decisions(), before);
  EXPECT_EQ(dump("SELECT split_id FROM threads"), "people|\n");  // from m2, the newest decided message
  EXPECT_EQ(count("SELECT count(*) FROM triage_examples"), 0);
  // The sender's row outlives the undo, but its split is NULL again.
  EXPECT_EQ(moved("shop@x.com"), "NULL|\n");
  // The model row planted before the move is gone once move and undo are done.
  EXPECT_EQ(count("SELECT count(*) FROM triage_model"), 0);
  EXPECT_EQ(rx.try_recv(), CoreEvent::threads_changed({t}));
}

TEST_F(SplitMove, TheExampleGoesToTheNewestMessageFromSomeoneElse) {
  // The newest message in ta is the user's own reply, so the example goes to the older a1. In tb
  // both messages are the user's own, and the newest, b2, is taken.
  const auto replied = thread({{.id = "a1", .thread = "ta", .date = 1, .from = "Bo <BO@x.com>"},
                               {.id = "a2", .thread = "ta", .date = 2, .from = "me@example.com"}});
  const auto own = thread({{.id = "b1", .thread = "tb", .date = 1, .from = "me@example.com"},
                           {.id = "b2", .thread = "tb", .date = 2, .from = "ME@example.com"}});
  ASSERT_TRUE(actions::move_to_split(ctx(), {replied, own}, "news"));
  EXPECT_EQ(dump("SELECT m.provider_message_id FROM triage_examples e JOIN messages m ON m.id = e.message_id "
                 "ORDER BY e.id"),
            "a1|\nb2|\n");
  EXPECT_EQ(dump("SELECT email, moved_split FROM triage_senders ORDER BY email"), "bo@x.com|news|\nme@example.com|news|\n");
}

TEST_F(SplitMove, SendersGetBackWhatTheyHadBeforeTheWholeMove) {
  const auto t1 = thread({{.id = "m1", .thread = "t1", .from = "ann@x.com"}});
  const auto t2 = thread({{.id = "m2", .thread = "t2", .from = "ann@x.com"}});
  ASSERT_TRUE(actions::move_to_split(ctx(), {t1}, "receipts"));
  // Both threads have the same sender, so its old value must be the one from before the first
  // thread is moved. Read again at t2 it would already be "news", and undo would leave that
  // instead of "receipts".
  const auto token = actions::move_to_split(ctx(), {t1, t2}, "news").value();
  EXPECT_EQ(moved("ann@x.com"), "news|\n");
  ASSERT_TRUE(actions::undo(ctx(), token.token));
  EXPECT_EQ(moved("ann@x.com"), "receipts|\n");
}

TEST_F(SplitMove, AThreadNamedTwiceIsMovedOnceAndComesBackWhole) {
  const auto t = thread({{.id = "m1", .thread = "t1", .date = 1}, {.id = "m2", .thread = "t1", .date = 2}});
  decide("m1", "receipts", "r", 0.9);
  decide("m2", "people", "p", 0.6);
  const std::string before = decisions();
  auto rx = ctx().subscribe();
  // A second pass over the same thread would save "news" as the earlier decision, and undo would
  // then lose "receipts" and "people". Handling the id once also keeps the example and the event
  // single.
  const auto token = actions::move_to_split(ctx(), {t, t}, "news").value();
  EXPECT_EQ(count("SELECT count(*) FROM triage_examples"), 1);
  EXPECT_EQ(rx.try_recv(), CoreEvent::threads_changed({t}));
  ASSERT_TRUE(actions::undo(ctx(), token.token));
  EXPECT_EQ(decisions(), before);
}

TEST_F(SplitMove, FailuresChangeNothing) {
  const auto t = thread({{.id = "m1", .thread = "t1"}});
  decide("m1", "receipts", "r", 0.9);
  const std::string before = decisions();
  struct Case {
    std::vector<std::int64_t> threads;
    std::string split, error;
  } cases[] = {
      {{t}, "nope", "not found: split nope"},
      {{t, 999}, "news", "not found: thread 999"},
  };
  // One subscription spans both cases, so the single check after the loop shows that neither
  // published anything.
  auto rx = ctx().subscribe();
  // In the second case t is valid and comes before 999, so nothing already done for t may remain
  // when 999 fails.
  for (const auto& c : cases) {
    EXPECT_EQ(actions::move_to_split(ctx(), c.threads, c.split).error().display(), c.error);
    EXPECT_EQ(decisions(), before);
    EXPECT_EQ(count("SELECT (SELECT count(*) FROM triage_examples) + (SELECT count(*) FROM triage_senders) + "
                    "(SELECT count(*) FROM undo_log)"),
              0);
  }
  EXPECT_EQ(rx.try_recv(), std::nullopt);

  // No threads at all: an entry with four empty lists, and no event.
  const auto empty = actions::move_to_split(ctx(), {}, "news").value();
  EXPECT_EQ(dump("SELECT inverse FROM undo_log"),
            R"({"kind":"split_move","messages":[],"exampleIds":[],"senders":[],"threadIds":[]}|)" "\n");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(actions::undo(ctx(), empty.token));
}

TEST_F(SplitMove, RevertingReadsOnlySplitMoveEntries) {
  auto db = ctx().write();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"kind":"delta","messages":[],"exampleIds":[],"senders":[],"threadIds":[]})",
       "invalid input: not a split move: delta"},
      {R"({"kind":"split_move","messages":[],"exampleIds":[],"senders":[]})", "json error: key \"threadIds\" is missing"},
      {R"({"kind":"split_move","messages":[{"splitId":"x"}],"exampleIds":[],"senders":[],"threadIds":[]})",
       "json error: key \"messages[0].id\" is missing"},
      {R"({"kind":"split_move","kind":"split_move","messages":[],"exampleIds":[],"senders":[],"threadIds":[]})",
       "json error: duplicate key \"kind\""},
  };
  // undo_split_move() is called directly, past the undo_log lookup, so that the JSON can be wrong
  // on purpose. The kind is checked even when the other keys are right, an error inside a list
  // names its position, as in messages[0].id, and a repeated key is refused even with equal
  // values.
  for (const auto& [inverse, error] : cases) {
    auto r = triage::undo_split_move(*db, inverse);
    ASSERT_FALSE(r) << inverse;
    EXPECT_EQ(r.error().display(), error) << inverse;
  }
  // A message's decision and a sender's moved split may be left out: they read as none.
  EXPECT_EQ(triage::split_move_from_json(
                R"({"kind":"split_move","messages":[{"id":4}],"exampleIds":[],"senders":[{"accountId":1,"email":"a@x"}],"threadIds":[4],"extra":1})")
                .value(),
            (triage::SplitMoveInverse{"split_move", {{4}}, {}, {{1, "a@x"}}, {4}}));
}

}  // namespace
