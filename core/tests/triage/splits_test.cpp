/*
 * Covers the life of a split: how its id is made, what may be saved, and what deleting it does to
 * the mail sorted into it. delete_split takes the decision step as a function, so the tests pass
 * in one that fails, one that re-decides a single message, and forget_decisions. Database dumps
 * show what was kept or rolled back, and a subscription shows which threads were announced. That
 * subscription is opened after the setup, so that events from the setup are not received.
 */
#include <gtest/gtest.h>

#include "actions/fixture.h"
#include "triage/examples.h"
#include "triage/splits.h"

using namespace vorlane;

namespace {

class Splits : public support::ActionsTest {
 protected:
  // An empty id asks for a new split. Mind the order: description comes before query here, but
  // after it in Split. The built-in flag is passed as false in every call.
  Result<Split> save(std::string id, std::string name, std::optional<std::string> description = std::nullopt,
                     std::optional<std::string> query = std::nullopt, std::int64_t position = 6) {
    return triage::save_split(ctx(), Split{std::move(id), std::move(name), position, false, std::move(query),
                                           std::move(description)});
  }
};

// Reads through the caller's connection, so it works inside a running transaction and sees that
// transaction's own changes.
std::int64_t thread_of_in(store::Conn& conn, std::int64_t message) {
  return conn.query_one<std::int64_t>("SELECT thread_id FROM messages WHERE id = ?1", message).value();
}

// n counts copies, not bytes: 40 times "é" is 80 bytes but 40 characters.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SplitSlug, KeepsAsciiLettersAndDigitsJoinedByOneDash) {
  // Each run of other characters becomes one dash, with none at either end. Letters outside ASCII
  // are dropped, not replaced, so "Café" gives "caf"; if nothing is left, the slug is "split".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Travel & Trips", "travel-trips"}, {"Work 2", "work-2"}, {"Café", "caf"}, {"日本語", "split"},
      {"--A..b--", "a-b"},                {"ÉCOLE", "cole"},    {"!", "split"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(triage::slug(name), want) << name;
}

TEST_F(Splits, NamesAndDescriptionsWithinTheirLimits) {
  const std::string bad_name = "invalid input: a split name is 1 to 40 characters";
  const std::string bad_description = "invalid input: a split description is one sentence of at most 200 characters";
  struct Case {
    std::string name;
    std::optional<std::string> description;
    std::string error;  // empty: saved
  } cases[] = {
      {"  " + repeat("é", 40) + "  ", std::nullopt, ""},  // counted in characters, after trimming
      {repeat("é", 41), std::nullopt, bad_name},
      {" \t ", std::nullopt, bad_name},
      {"", std::nullopt, bad_name},
      {"Short", repeat("d", 200), ""},
      {"Short", repeat("d", 201), bad_description},
      {"Short", "two\nlines", bad_description},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty id makes every accepted case a new split, which the count after the loop relies
    // on.
    auto r = save("", c.name, c.description);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // The five refused cases added no row.
  EXPECT_EQ(count("SELECT count(*) FROM splits"), 8);  // the six built in and the two saved

  // Blank description and query are none; the rest is stored trimmed.
  const auto s = save("", " Travel ", "   ", "  from:airline ").value();
  // The id comes from the trimmed name, and 6 is the helper's default position.
  EXPECT_EQ(s, (Split{"travel", "Travel", 6, false, "from:airline", std::nullopt}));
}

TEST_F(Splits, NewIdsComeFromTheNameAndGivenIdsAreKept) {
  // The built-in split already holds "people", so the first free number is added: 2 here, then 3
  // for "people!", which has the same slug.
  EXPECT_EQ(save("", "People").value().id, "people-2");
  EXPECT_EQ(save("", "people!").value().id, "people-3");
  EXPECT_EQ(save("", "Café").value().id, "caf");
  // A given id is used as it is, and the builtin the caller claims is ignored.
  auto mine = triage::save_split(ctx(), Split{"My Id", "Mine", 7, true, "q", "d"}).value();
  // "My Id" keeps its capitals and its space: only ids made from a name go through the slug.
  EXPECT_EQ(mine, (Split{"My Id", "Mine", 7, false, "q", "d"}));
  // Saving it again replaces every field; absent ones become NULL.
  EXPECT_EQ(save("My Id", "Renamed", std::nullopt, std::nullopt, 2).value(),
            (Split{"My Id", "Renamed", 2, false, std::nullopt, std::nullopt}));
}

TEST_F(Splits, BuiltInSplitsTakeOnlyNameAndPositionAndStay) {
  // Passes every field, to show that the description and the query are dropped without an error
  // while name and position are taken.
  auto r = save("receipts", "Bills", "Money going out.", "from:shop", 9);
  ASSERT_TRUE(r) << r.error().display();
  // The flag stays true, although the helper passed false.
  EXPECT_EQ(*r, (Split{"receipts", "Bills", 9, true, std::nullopt, std::nullopt}));

  // The refusal for a built-in split differs from the one for an unknown id, and neither removes a
  // row.
  EXPECT_EQ(triage::delete_split(ctx(), "people", triage::forget_decisions).error().display(),
            "invalid input: built-in splits cannot be deleted");
  EXPECT_EQ(triage::delete_split(ctx(), "nope", triage::forget_decisions).error().display(), "not found: split nope");
  EXPECT_EQ(count("SELECT count(*) FROM splits"), 6);
}

TEST_F(Splits, DeletingOneReDecidesItsMailInOneTransaction) {
  ASSERT_TRUE(save("", "Travel"));
  const auto ids = add({{.id = "m1", .thread = "t1", .labels = {"INBOX"}, .from = "air@x.com"},
                        {.id = "m2", .thread = "t2", .labels = {"INBOX"}, .from = "hotel@x.com"},
                        {.id = "m3", .thread = "t3", .labels = {"INBOX"}, .from = "ann@x.com"}});
  {
    auto db = ctx().write();
    // The first two messages are moved to "travel" by hand, which gives each an example and its
    // sender a moved_split. The third stays outside the split and must come through untouched.
    for (auto m : {ids[0], ids[1]}) {
      ASSERT_TRUE(store::set_message_triage(*db, m, "travel", "You moved this to Travel.", 1.0));
      ASSERT_TRUE(triage::record_example(*db, m, triage::source::kMove, "travel"));
    }
    ASSERT_TRUE(store::set_message_triage(*db, ids[2], "receipts", "r", 0.9));
    ASSERT_TRUE(triage::record_example(*db, ids[2], triage::source::kStar, std::nullopt));
    ASSERT_TRUE(db->exec("INSERT INTO triage_model VALUES ('travel', x'00', 0, 1, 1), ('people', x'00', 0, 1, 1)"));
    // Brings the thread rows in line with the splits that were just set on their messages.
    for (auto m : ids) ASSERT_TRUE(store::refresh_thread(*db, thread_of_in(*db, m)));
  }
  // Covers the tables the deletion touches, to be compared after the failed attempt.
  const std::string before = dump("SELECT * FROM splits") + dump("SELECT * FROM triage_examples") +
                             dump("SELECT * FROM triage_senders") + dump("SELECT * FROM triage_model") +
                             dump("SELECT id, split_id FROM messages");
  auto rx = ctx().subscribe();

  // A failing decision takes the whole deletion back and publishes nothing.
  std::vector<std::int64_t> asked;
  // Notes which messages it was asked about, then fails, by which time the deletion is already
  // under way.
  auto failing = [&](store::Conn&, const std::shared_ptr<Embedder>&, const std::vector<std::int64_t>& m)
      -> Result<std::vector<std::int64_t>> {
    asked = m;
    return fail(Error::db(1, "disk gone"));
  };
  EXPECT_EQ(triage::delete_split(ctx(), "travel", failing).error().display(), "database error: disk gone");
  // Only the messages in the deleted split are passed on; the one in "receipts" is not.
  EXPECT_EQ(asked, (std::vector<std::int64_t>{ids[0], ids[1]}));
  EXPECT_EQ(dump("SELECT * FROM splits") + dump("SELECT * FROM triage_examples") +
                dump("SELECT * FROM triage_senders") + dump("SELECT * FROM triage_model") +
                dump("SELECT id, split_id FROM messages"),
            before);
  // The deletion was rolled back, so no subscriber may hear of changed threads.
  EXPECT_EQ(rx.try_recv(), std::nullopt);

  // The decision sees the split gone, its examples and moved senders forgotten; only changed threads are told.
  std::string seen;
  // Queries through the connection it is given, which shows the state inside the transaction at
  // the moment of the decision.
  auto decide = [&](store::Conn& conn, const std::shared_ptr<Embedder>&, const std::vector<std::int64_t>& m)
      -> Result<std::vector<std::int64_t>> {
    auto splits = VL_TRY(conn.query<std::int64_t>("SELECT count(*) FROM splits WHERE id = 'travel'"));
    auto moved = VL_TRY(conn.query<std::int64_t>("SELECT count(*) FROM triage_senders WHERE moved_split IS NOT NULL"));
    seen = std::to_string(splits[0]) + " " + std::to_string(moved[0]);
    // Re-decides only the first of the two messages, so that the returned threads differ from the
    // threads asked about.
    VL_CHECK(store::set_message_triage(conn, m[0], "people", "Back.", 0.5));
    VL_CHECK(store::refresh_thread(conn, thread_of_in(conn, m[0])));
    return std::vector<std::int64_t>{thread_of_in(conn, m[0])};
  };
  ASSERT_TRUE(triage::delete_split(ctx(), "travel", decide));
  // First the number of "travel" splits, then the number of senders with a moved_split: both are 0
  // before any mail is re-decided.
  EXPECT_EQ(seen, "0 0");
  // The two move examples went with the split; the star on the third message pointed to "people"
  // and stays.
  EXPECT_EQ(dump("SELECT split_id, source FROM triage_examples"), "people|star|\n");
  // Only the deleted split's row leaves the model; the other classes are kept.
  EXPECT_EQ(dump("SELECT split_id FROM triage_model"), "people|\n");
  // One event with the one thread that decide returned; the second message's thread is not in it.
  EXPECT_EQ(rx.try_recv(), CoreEvent::threads_changed({thread_of(ids[0])}));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST_F(Splits, WithoutTheDecisionADeletedSplitsMailIsLeftUnclassified) {
  ASSERT_TRUE(save("", "Travel"));
  // Both messages are in one thread, so a single refresh_thread below is enough.
  const auto ids = add({{.id = "m1", .thread = "t1", .labels = {"INBOX"}},
                        {.id = "m2", .thread = "t1", .date = 5, .labels = {"INBOX"}}});
  {
    auto db = ctx().write();
    for (auto m : ids) ASSERT_TRUE(store::set_message_triage(*db, m, "travel", "You moved this to Travel.", 1.0));
    ASSERT_TRUE(store::refresh_thread(*db, thread_of_in(*db, ids[0])));
  }
  EXPECT_EQ(dump("SELECT split_id FROM threads"), "travel|\n");
  auto rx = ctx().subscribe();
  ASSERT_TRUE(triage::delete_split(ctx(), "travel", triage::forget_decisions));
  EXPECT_EQ(dump("SELECT split_id, triage_reason, triage_confidence FROM messages"), "NULL|NULL|NULL|\nNULL|NULL|NULL|\n");
  // The messages have no split any more, but their thread is shown under "people" instead of NULL.
  EXPECT_EQ(dump("SELECT split_id FROM threads"), "people|\n");
  // Two changed messages in one thread give a single thread id.
  EXPECT_EQ(rx.try_recv(), CoreEvent::threads_changed({thread_of(ids[0])}));
}

TEST(SplitEvents, AnEmptySetPublishesNothing) {
  auto t = support::test_ctx();
  auto rx = t.ctx->subscribe();
  triage::emit_threads(*t.ctx, {});
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  triage::emit_threads(*t.ctx, {9, 3});
  // The ids were given as 9, 3 and arrive in ascending order, in one event.
  EXPECT_EQ(rx.try_recv(), CoreEvent::threads_changed({3, 9}));
}

}  // namespace
