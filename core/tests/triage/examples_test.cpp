/*
 * Records triage examples through triage::record_example and reads back with SQL what that did to
 * triage_examples, triage_senders and the message's split. The record() helper takes the write
 * handle for a single call, and sender() turns the whole sender table into one comparable string.
 * Later tests undo examples, delete one account's data and learn from a sent reply. Steps within a
 * test build on the rows left by earlier ones, so their order is part of what is expected.
 */
#include <gtest/gtest.h>

#include "actions/fixture.h"
#include "triage/examples.h"

using namespace vorlane;

namespace {

class Examples : public support::ActionsTest {
 protected:
  // The write handle is a temporary that ends with the return statement, so nothing is held
  // between calls. The Result is passed on unopened so that tests can also look at refusals.
  Result<std::int64_t> record(std::int64_t message, std::string_view source,
                              std::optional<std::string> split = std::nullopt) {
    return triage::record_example(*ctx().write(), message, source, split);
  }
  // There is no WHERE, so an expected string with one line also proves that there is one sender
  // row. The columns come out in the order of this SELECT, with moved_split last.
  std::string sender() {
    return dump("SELECT contact, replied, starred, archived_unread, unsubscribed, moved_split FROM triage_senders");
  }
};

TEST_F(Examples, EachSourcesSplitAndSenderChange) {
  const auto ids = add({{.id = "m1", .thread = "t1", .from = "Ann <ANN@example.com>"}});
  const auto m = ids[0];
  struct Case {
    // The split the message already has when the example is recorded; nullopt stores NULL.
    std::optional<std::string> message_split;
    std::string_view source;
    // The split passed in by the caller; nullopt leaves the choice to the source and the message.
    std::optional<std::string> given;
    const char* split;
    // The sender row after this step and all the steps before it, not the change made by this step
    // alone.
    const char* sender;
  };
  // The cases cannot be reordered, as one sender row collects them all. Three unread archives
  // bring the fourth column to 1, 2 and 3, and it stays 3 while the star then raises the third
  // column to 1. An unread archive keeps the message's split for receipts, but gives "other" for
  // people or for no split.
  const std::vector<Case> cases = {
      {std::nullopt, triage::source::kArchiveUnread, std::nullopt, "other", "0|0|0|1|0|NULL|\n"},
      {"people", triage::source::kArchiveUnread, std::nullopt, "other", "0|0|0|2|0|NULL|\n"},
      {"receipts", triage::source::kArchiveUnread, std::nullopt, "receipts", "0|0|0|3|0|NULL|\n"},
      {std::nullopt, triage::source::kStar, std::nullopt, "people", "0|0|1|3|0|NULL|\n"},
      {std::nullopt, triage::source::kUnsubscribe, std::nullopt, "newsletters", "0|0|1|3|1|NULL|\n"},
      {std::nullopt, triage::source::kReply, std::nullopt, "people", "0|1|1|3|1|NULL|\n"},
      {std::nullopt, triage::source::kMove, "calendar", "calendar", "0|1|1|3|1|calendar|\n"},
      {std::nullopt, triage::source::kStar, "other", "other", "0|1|2|3|1|calendar|\n"},  // a given split wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.split);
    // No WHERE is needed because the test has a single message.
    ASSERT_TRUE(ctx().write()->exec("UPDATE messages SET split_id = ?1", c.message_split));
    auto id = record(m, c.source, c.given);
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(dump("SELECT split_id, source FROM triage_examples WHERE id = " + std::to_string(*id)),
              std::string(c.split) + "|" + std::string(c.source) + "|\n");
    EXPECT_EQ(sender(), c.sender);
  }
  // The star recorded last has the split "other", yet the answer is the split of the move before
  // it.
  EXPECT_EQ(triage::moved_example(*ctx().read(), m).value(), "calendar");
  // The counts add up to the eight cases: "other" has two unread archives and the last star,
  // "people" one star and one reply.
  EXPECT_EQ((triage::example_counts(*ctx().read()).value()),
            (std::map<std::string, std::int64_t>{{"calendar", 1}, {"newsletters", 1}, {"other", 3},
                                                 {"people", 2}, {"receipts", 1}}));
}

TEST_F(Examples, RefusalsWriteNothingAndForgettingStopsAtZero) {
  const auto m = add({{.id = "m1", .thread = "t1"}})[0];
  // A usable split does not rescue an unknown source.
  EXPECT_EQ(record(m, "bounce", "people").error().display(), "invalid input: unknown example source bounce");
  EXPECT_EQ(record(m, triage::source::kMove).error().display(), "invalid input: a move needs a split");
  EXPECT_EQ(record(999, triage::source::kStar).error().display(), "not found: message 999");
  // Counts cannot be negative, so a sum of 0 means that both tables are empty after the three
  // refusals.
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM triage_examples) + (SELECT count(*) FROM triage_senders)"), 0);

  const auto star = record(m, triage::source::kStar).value();
  ASSERT_TRUE(triage::forget_example(*ctx().write(), star));
  // Forgetting lowers the counter but leaves the sender row in place, with zeros.
  EXPECT_EQ(sender(), "0|0|0|0|0|NULL|\n");
  // A counter already at 0 stays there; a forgotten example is already gone.
  const auto again = record(m, triage::source::kStar).value();
  // Sets the counter to 0 behind the example's back, so that forgetting it would give -1 without a
  // lower bound.
  ASSERT_TRUE(ctx().write()->exec("UPDATE triage_senders SET starred = 0"));
  ASSERT_TRUE(triage::forget_example(*ctx().write(), again));
  ASSERT_TRUE(triage::forget_example(*ctx().write(), again));
  EXPECT_EQ(sender(), "0|0|0|0|0|NULL|\n");
  EXPECT_EQ(count("SELECT count(*) FROM triage_examples"), 0);
}

TEST_F(Examples, RemovingAnAccountTakesItsDataAndTheWholeModel) {
  const auto other = store::upsert_account(*ctx().write(), "mock", "other@example.com", std::nullopt).value();
  const auto mine = add({{.id = "m1", .thread = "t1"}})[0];
  std::int64_t theirs = 0;
  {
    // This scope gives the write handle back before record() asks for one below.
    auto db = ctx().write();
    support::Msg msg{.id = "o1", .thread = "o1"};
    // Ingested directly because the message has to belong to the second account.
    theirs = store::ingest::ingest(*db, other, RawMessage{msg.id, msg.thread, {}, support::raw_of(msg), 0})->message_id;
    ASSERT_TRUE(db->exec("INSERT INTO triage_model VALUES ('people', x'00', 0, 1, 1)"));
  }
  ASSERT_TRUE(record(mine, triage::source::kStar));
  ASSERT_TRUE(record(theirs, triage::source::kStar));
  ASSERT_TRUE(triage::delete_account_data(*ctx().write(), account));
  EXPECT_EQ(dump("SELECT message_id FROM triage_examples"), std::to_string(theirs) + "|\n");
  EXPECT_EQ(dump("SELECT account_id FROM triage_senders"), std::to_string(other) + "|\n");
  // The model goes as a whole, even though the other account still has an example.
  EXPECT_EQ(count("SELECT count(*) FROM triage_model"), 0);
}

}  // namespace

namespace {

TEST_F(Examples, LearningFromTheUsersOwnMail) {
  // All five messages share a thread. The last is the user's own reply, and its In-Reply-To names
  // m1, which makes m1 the answered message.
  const auto ids = add({{.id = "m1", .thread = "t1", .date = 1},
                        {.id = "m2", .thread = "t1", .date = 2, .from = "News <news@x.com>"},
                        {.id = "m3", .thread = "t1", .date = 3, .from = "Shop <shop@x.com>"},
                        {.id = "m4", .thread = "t1", .date = 4, .from = "Cal <cal@x.com>"},
                        {.id = "m5", .thread = "t1", .date = 5, .from = "Me <me@example.com>",
                         .to = "Ann <ann@example.com>",
                         .extra_headers = "Cc: me@example.com, Bob@Example.com\r\nIn-Reply-To: <m1@example.com>\r\n"}});
  {
    auto db = ctx().write();
    // m2 and m3 start in the same split; only m3 also gets a move example, which is what must
    // protect it below.
    ASSERT_TRUE(db->exec("UPDATE messages SET split_id = 'newsletters' WHERE id IN (?1, ?2)", ids[1], ids[2]));
    ASSERT_TRUE(triage::record_example(*db, ids[2], triage::source::kMove, "newsletters"));  // moved by hand
  }
  // Loads the facts anew on each call, so the second run sees what the first one changed. An error
  // is reported by EXPECT_TRUE and then counts as false.
  auto learn = [&] {
    auto db = ctx().write();
    auto facts = triage::signals::load(*db, ids[4]);
    EXPECT_TRUE(facts);
    auto r = triage::learn_from_sent(*db, ids[4], *facts);
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(false);
  };
  EXPECT_TRUE(learn());
  // The user's own address is never a contact; the answered sender is also known from the reply example.
  EXPECT_EQ(dump("SELECT email, contact, replied, moved_split FROM triage_senders ORDER BY email"),
            "ann@example.com|1|1|NULL|\nbob@example.com|1|1|NULL|\nshop@x.com|0|0|newsletters|\n");
  // Only m1 gets the reply example, although the other received messages are in the same thread.
  EXPECT_EQ(dump("SELECT message_id, source, split_id FROM triage_examples WHERE source = 'reply'"),
            std::to_string(ids[0]) + "|reply|people|\n");
  // Only m2 changes: m3 was moved by hand, and m1 and m4 had no split to be moved out of.
  EXPECT_EQ(dump("SELECT provider_message_id, split_id, triage_reason FROM messages ORDER BY id"),
            "m1|NULL|NULL|\nm2|people|You replied in this thread.|\nm3|newsletters|NULL|\nm4|NULL|NULL|\n"
            "m5|NULL|NULL|\n");
  // Again: nothing left to move, and no second reply example.
  EXPECT_FALSE(learn());
  EXPECT_EQ(count("SELECT count(*) FROM triage_examples WHERE source = 'reply'"), 1);
}

}  // namespace
