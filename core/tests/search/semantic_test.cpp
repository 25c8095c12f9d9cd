// Search by meaning and more-like-this on a small mailbox embedded by the hashing embedder, and the rank
// fusion on its own.
#include "search/semantic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "context/ctx.h"
#include "embed/hash_embedder.h"
#include "embed/embed_worker.h"
#include "search/query.h"
#include "store/accounts.h"
#include "store/ingest.h"
#include "support/mail_store.h"
#include "support/test_ctx.h"

namespace vorlane::search {
namespace {

// Fixture of one mock account. A test adds its messages, then runs embed_all, then searches:
// ingest leaves a message without a vector, and both the ranking by meaning and more_like_this
// work from stored vectors.
struct Semantic {
  support::TestCtx t = support::test_ctx();
  Core core = t.core();
  std::int64_t account = 0;
  int n = 0;
  Semantic() {
    t.ctx->set_embedder(std::make_shared<HashEmbedder>());
    auto db = t.ctx->write();
    account = store::upsert_account(*db, "mock", "me@example.com", std::nullopt).value();
  }
  // Ingests the message; answers its local (message, thread) ids.
  std::pair<std::int64_t, std::int64_t> add(support::Msg m, std::int64_t acct = 0) {
    // Ids follow the order of the calls, whatever the account: the first message is m1 in thread
    // tm1, the second m2 in tm2. A test that wants another message in the first thread passes tm1
    // itself.
    m.id = "m" + std::to_string(++n);
    if (m.thread.empty()) m.thread = "t" + m.id;
    return support::ingest_all(*t.ctx->write(), acct ? acct : account, {m});
  }
  // Embeds every message, as the embedding worker does.
  void embed_all() {
    // Goes on until a round stores nothing. The cap of 100 rounds turns a backlog that never
    // drains into a failure instead of a hang. ASSERT_TRUE and FAIL return from embed_all alone,
    // so the calling test runs on after a failure here.
    for (int i = 0; i < 100; ++i) {
      auto b = embed::embed_pending_before(*t.ctx, 50, std::nullopt);
      ASSERT_TRUE(b) << b.error().display();
      if (b->stored == 0) return;
    }
    FAIL() << "the mailbox never finished embedding";
  }
  static std::vector<std::int64_t> threads(const SearchResults& r) {
    std::vector<std::int64_t> out;
    for (const auto& h : r.hits) out.push_back(h.thread.id);
    return out;
  }
};

// The three texts have no word in common, so a query that borrows words from one overlaps with
// that one alone.
const std::string kTravel = "flight booking to lisbon airport gate boarding pass seat";
const std::string kBills = "invoice payment due amount overdue bank transfer";
const std::string kGarden = "garden tomatoes compost seeds watering roses";

TEST(SemanticSearch, RanksTheNearestThreadsOncePerThreadWithinTheFilters) {
  Semantic f;
  const auto [travel1, travel] = f.add({.date = 10, .labels = {"INBOX"}, .subject = "Trip", .body = kTravel});
  // Spells out tm1, the id that add gave the first message's thread, so this reply joins it. Two
  // messages of one thread now match the query, and the thread must still be listed once.
  f.add({.thread = "t" + std::string("m1"),
         .date = 11,
         .labels = {"INBOX"},
         .subject = "Re: Trip",
         .body = kTravel + " window"});
  const auto [bills1, bills] = f.add({.date = 12, .labels = {"INBOX"}, .subject = "Bill", .body = kBills});
  const auto [garden1, garden] = f.add({.date = 13, .labels = {"INBOX"}, .subject = "Garden", .body = kGarden});
  const auto [trashed1, trashed] = f.add({.date = 14, .labels = {"TRASH"}, .subject = "Trip", .body = kTravel});
  std::int64_t other = 0;
  {
    auto db = f.t.ctx->write();
    other = store::upsert_account(*db, "mock", "other@example.com", std::nullopt).value();
  }
  const auto [elsewhere1, elsewhere] =
      f.add({.date = 15, .labels = {"INBOX"}, .subject = "Trip", .body = kTravel}, other);
  f.embed_all();

  auto all = f.core.search_semantic_in("boarding pass for my flight", 10, std::nullopt);
  ASSERT_TRUE(all) << all.error().display();
  const auto ranked = Semantic::threads(*all);
  ASSERT_GE(ranked.size(), 2u);
  EXPECT_EQ(std::set<std::int64_t>(ranked.begin(), ranked.end()).size(), ranked.size()) << "a thread twice";
  EXPECT_TRUE(ranked[0] == travel || ranked[0] == elsewhere);
  EXPECT_EQ(std::ranges::count(ranked, trashed), 0) << "trash answered";
  EXPECT_EQ(all->query, "boarding pass for my flight");
  // First place in one list scores 1/61, second place 1/62. First place in two lists would give
  // 2/61, so these exact values also show that the keyword side added nothing here: no message
  // contains "my".
  EXPECT_DOUBLE_EQ(all->hits[0].score, 1.0 / 61);
  EXPECT_DOUBLE_EQ(all->hits[1].score, 1.0 / 62);

  // The other account holds a message with the same text, so with room for a single hit the
  // account filter has to act before the limit does.
  auto mine = f.core.search_semantic_in("boarding pass for my flight", 1, f.account);
  ASSERT_TRUE(mine);
  EXPECT_EQ(Semantic::threads(*mine), std::vector<std::int64_t>{travel});
  EXPECT_NE(mine->hits[0].highlight, "");

  auto bill = f.core.search_semantic_in("overdue invoice", 1, std::nullopt);
  ASSERT_TRUE(bill);
  EXPECT_EQ(Semantic::threads(*bill), std::vector<std::int64_t>{bills});

  auto none = f.core.search_semantic_in("   ", 10, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hits.empty());
  (void)travel1, (void)bills1, (void)garden1, (void)garden, (void)trashed1, (void)elsewhere1;
}

TEST(SemanticSearch, FusesTheKeywordRankingWithTheRankingByMeaning) {
  Semantic f;
  const auto [bill1, bill] = f.add({.date = 10, .labels = {"INBOX"}, .subject = "Invoice", .body = kBills});
  const auto [dues1, dues] = f.add({.date = 11,
                                    .labels = {"INBOX"},
                                    .subject = "Dues",
                                    .body = "payment due amount overdue bank transfer reminder"});
  const auto [lisbon1, lisbon] = f.add({.date = 12, .labels = {"INBOX"}, .subject = "Trip", .body = kTravel});
  // Differs from the Lisbon text in the city alone, so the negated word is what separates the two
  // below.
  const auto [porto1, porto] = f.add({.date = 13,
                                      .labels = {"INBOX"},
                                      .subject = "Trip",
                                      .body = "flight booking to porto airport gate boarding pass seat"});
  const auto [binned1, binned] = f.add({.date = 14, .labels = {"TRASH"}, .subject = "Trip", .body = kTravel});
  f.add({.date = 15, .labels = {"INBOX"}, .subject = "Garden", .body = kGarden});
  f.embed_all();
  auto search = [&](std::string_view q) {
    // EXPECT_TRUE, since ASSERT_TRUE returns without a value and does not compile in a lambda that
    // returns one. After a failure value_or hands on an empty result.
    auto r = f.core.search_semantic_in(q, 10, std::nullopt);
    EXPECT_TRUE(r) << q << ": " << r.error().display();
    return r.value_or(SearchResults{});
  };

  // Found by both sides beats found by one; the thread only meaning finds gets a hit of its own message
  // with the query's words marked.
  const auto fused = search("invoice payment overdue");
  ASSERT_GE(fused.hits.size(), 2u);
  EXPECT_EQ(fused.hits[0].thread.id, bill);
  // One list gives at most 1/61, about 0.0164, so a higher score proves that both contributed.
  // First in both would be 2/61, about 0.0328.
  EXPECT_GT(fused.hits[0].score, 1.0 / 61);
  const auto only_meaning = std::ranges::find(fused.hits, dues, [](const SearchHit& h) { return h.thread.id; });
  ASSERT_NE(only_meaning, fused.hits.end());
  EXPECT_EQ(only_meaning->message_id, dues1);
  // In one list only, and behind bill there: second place gives 1/62.
  EXPECT_LT(only_meaning->score, 1.0 / 61);
  EXPECT_NE(only_meaning->highlight.find("<mark>payment</mark>"), std::string::npos) << only_meaning->highlight;

  // Negated words bind the side of meaning too, and trash is left out unless asked for.
  const auto ids = [&](std::string_view q) { return Semantic::threads(search(q)); };
  const auto no_lisbon = ids("boarding pass -lisbon");
  EXPECT_EQ(std::ranges::count(no_lisbon, lisbon), 0);
  EXPECT_EQ(std::ranges::count(no_lisbon, porto), 1);
  // The binned message holds all three words, so only its TRASH label keeps it out.
  EXPECT_EQ(std::ranges::count(ids("airport gate seat"), binned), 0);
  EXPECT_EQ(std::ranges::count(ids("airport gate seat in:anywhere"), binned), 1);
  (void)bill1, (void)lisbon1, (void)porto1, (void)binned1;
}

TEST(SemanticSearch, OnlyWordsToEmbedReachTheEmbedderAndItsFailureFailsTheSearch) {
  Semantic f;
  // This embedder has a switch to make it fail. It goes in before embed_all so that the stored
  // vectors come from it too.
  f.t.ctx->set_embedder(f.t.embedder);
  // Both messages are unread, neither mentions the garden and the sender is left to Msg's default,
  // because each query in the loop has to match both.
  const auto [m1, flight] = f.add({.date = 10, .labels = {"INBOX", "UNREAD"}, .body = kTravel});
  const auto [m2, bills] = f.add({.date = 20, .labels = {"INBOX", "UNREAD"}, .body = kBills});
  f.embed_all();
  // Set only now, as embed_all needs a working embedder. From here on a successful search shows
  // that the embedder was not called.
  f.t.embedder->fail = true;

  // No words to embed: the keyword ranking alone, scored by rank.
  for (const auto* q : {"is:unread", "from:ann", "-garden is:unread"}) {
    auto r = f.core.search_semantic_in(q, 10, std::nullopt);
    ASSERT_TRUE(r) << q << ": " << r.error().display();
    ASSERT_EQ(r->hits.size(), 2u) << q;
    EXPECT_EQ(r->hits[0].score, 1.0 / 61) << q;
    EXPECT_EQ(r->hits[1].score, 1.0 / 62) << q;
  }
  // With words, the embedder's failure is the answer, though keywords alone would find the thread.
  auto r = f.core.search_semantic_in("flight", 10, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io error: embedder failed");
  (void)m1, (void)m2, (void)flight, (void)bills;
}

TEST(SemanticSearch, SemanticTextIsThePositiveWordsNotRestrictedToAddresses) {
  // Operators on addresses and state, negated words and OR drop out; quotes go and letters become
  // lower case. A word under subject: stays, being text of the message. An empty result is what
  // lets a search do without the embedder.
  const std::pair<const char*, const char*> cases[] = {
      {"from:ann is:unread", ""},
      {"-draft to:bob", ""},
      {"budget OR forecast from:ann \"Next week\" -draft", "budget forecast next week"},
      {"subject:plan has:attachment", "plan"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(query::parse(in).semantic_text(), want) << in;
}

TEST(MoreLikeThis, ListsSimilarThreadsButNeverTheMessagesOwn) {
  Semantic f;
  const auto [open, open_thread] = f.add({.date = 10, .labels = {"INBOX"}, .subject = "Trip", .body = kTravel});
  const auto [reply, reply_thread] =
      f.add({.thread = "tm1", .date = 11, .labels = {"INBOX"}, .subject = "Re: Trip", .body = kTravel});
  ASSERT_EQ(reply_thread, open_thread);

  // Only the open message's thread is embedded: nothing else to list, even with the 8 extra asked for.
  f.embed_all();
  // The reply has the same body and would be the best match, yet it belongs to the open message's
  // own thread, so the list stays empty.
  auto alone = f.core.more_like_this(open, 1);
  ASSERT_TRUE(alone) << alone.error().display();
  EXPECT_TRUE(alone->hits.empty());

  const auto [similar, similar_thread] =
      f.add({.date = 12, .labels = {"INBOX"}, .subject = "Trip", .body = kTravel + " lounge"});
  f.add({.date = 13, .labels = {"INBOX"}, .subject = "Garden", .body = kGarden});
  const auto [later, later_thread] = f.add({.date = 14, .labels = {"INBOX"}, .subject = "Bill", .body = kBills});
  f.embed_all();

  // Three other threads compete for two places. The one with the same text plus one word must
  // lead; Garden and Bill share no body word with the open message, so the test leaves open which
  // of them is second.
  auto r = f.core.more_like_this(open, 2);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->query, "");
  ASSERT_EQ(r->hits.size(), 2u);
  EXPECT_EQ(r->hits[0].thread.id, similar_thread);
  EXPECT_EQ(r->hits[0].message_id, similar);
  EXPECT_GT(r->hits[0].score, r->hits[1].score);
  for (const auto& h : r->hits) EXPECT_NE(h.thread.id, open_thread);

  // Unknown ids fail; a message without a vector has no neighbours.
  auto missing = f.core.more_like_this(9999, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "not found: message 9999");
  {
    // Drops the vector and keeps the message, the state of mail that is ingested but not embedded
    // yet. That gives an empty success, unlike the unknown id above.
    auto db = f.t.ctx->write();
    ASSERT_TRUE(db->exec("DELETE FROM embeddings WHERE message_id = ?1", later));
  }
  auto bare = f.core.more_like_this(later, 5);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->hits.empty());
  (void)reply, (void)later_thread;
}

// A profile still opening has no embedder: what the page may ask meanwhile answers from the words alone.
TEST(SemanticSearch, WithoutAnEmbedderTheWordsAloneRankAndNothingIsSimilar) {
  Semantic f;
  const auto [trip, trip_thread] = f.add({.date = 10, .labels = {"INBOX"}, .subject = "Trip", .body = kTravel});
  f.add({.date = 11, .labels = {"INBOX"}, .subject = "Bill", .body = kBills});
  f.embed_all();
  f.t.ctx->set_embedder(nullptr);

  // Having no embedder means falling back to keywords, whereas an embedder that fails makes the
  // search fail. The vectors are already stored, so the empty list of similar mail below is not
  // for want of them.
  auto r = f.core.search_semantic_in("lisbon", 10, std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(Semantic::threads(*r), std::vector<std::int64_t>{trip_thread});
  auto similar = f.core.more_like_this(trip, 10);
  ASSERT_TRUE(similar) << similar.error().display();
  EXPECT_TRUE(similar->hits.empty());
  auto status = f.core.sync_status();
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->embed_model, "");
}

// An id at index i of a list earns 1/(61 + i), and its earnings over all lists are added. With {1,
// 2, 3} and {4, 5, 1}, id 1 gets 1/61 + 1/63, about 0.0323, and leads; 4 follows with 1/61; 2 and
// 5 tie at 1/62, and 2 goes first because it was met first.
TEST(Rrf, SumsOneOverRankPlus61AndKeepsFirstMetOrderOnTies) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::int64_t>> lists;
    std::vector<Fused> want;
  };
  const Case cases[] = {
      {"empty", {{}, {}}, {}},
      {"one list keeps its order", {{7, 3, 9}}, {{7, 1.0 / 61}, {3, 1.0 / 62}, {9, 1.0 / 63}}},
      {"both lists beat one",
       {{1, 2, 3}, {4, 5, 1}},
       {{1, 1.0 / 61 + 1.0 / 63}, {4, 1.0 / 61}, {2, 1.0 / 62}, {5, 1.0 / 62}, {3, 1.0 / 63}}},
      {"ties: first list first", {{1, 2}, {3, 4}}, {{1, 1.0 / 61}, {3, 1.0 / 61}, {2, 1.0 / 62}, {4, 1.0 / 62}}},
      {"first in both", {{5}, {5}}, {{5, 2.0 / 61}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rrf(c.lists), c.want) << c.name;
}

}  // namespace
}  // namespace vorlane::search
