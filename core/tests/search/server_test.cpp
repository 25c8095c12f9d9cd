/*
 * Runs search_server against a scripted provider, with a recording callback in place of
 * classification. The provider answers with message references; messages already in the store are
 * used as they are, the others are fetched, stored and passed to the callback, and the hits come
 * one to a thread. A test sets what the provider finds and holds before it calls run, then checks
 * the hits, the rows, the recorded calls and the events.
 */
#include <gtest/gtest.h>

#include <map>

#include "actions/fixture.h"
#include "search/server.h"
#include "support/stub_provider.h"

using namespace vorlane;

namespace {

// Answers its search with fixed references and serves headers (or, without them, whole messages) of the
// messages it holds; the rest are gone. Records what it was asked.
class Server : public support::StubProvider {
 public:
  std::vector<MessageRef> found;
  std::map<std::string, support::Msg> held;
  bool headers = true;
  std::optional<Error> search_error, fetch_error;
  // Runs inside take, after the id is recorded and before fetch_error and held are read, so a hook
  // can still decide how the very fetch that called it ends.
  std::function<void(const std::string&)> on_fetch;
  std::vector<std::uint32_t> limits;
  std::vector<std::string> fetched;

  Result<std::vector<MessageRef>> search(const std::string&, std::uint32_t max) override {
    limits.push_back(max);
    if (search_error) return fail(*search_error);
    return found;
  }
  Result<std::optional<std::pair<RawMessage, std::string>>> get_headers(const std::string& id) override {
    // An empty optional is a success that says headers cannot be had alone, and the caller then
    // asks get_message. take is not called here, so fetched gets the id once.
    if (!headers) return std::optional<std::pair<RawMessage, std::string>>();
    auto m = VL_TRY(take(id));
    const std::string raw = support::raw_of(m);
    // Cuts just after the first blank line, which ends the headers. For "Subject: x\r\n\r\nHi"
    // find gives 10, and 14 characters are kept.
    return std::optional(std::pair{RawMessage{m.id, m.thread, m.labels, raw.substr(0, raw.find("\r\n\r\n") + 4), m.date},
                                   "the snippet of " + m.id});
  }
  Result<RawMessage> get_message(const std::string& id) override {
    auto m = VL_TRY(take(id));
    return RawMessage{m.id, m.thread, m.labels, support::raw_of(m), m.date};
  }

 private:
  Result<support::Msg> take(const std::string& id) {
    fetched.push_back(id);
    if (on_fetch) on_fetch(id);
    if (fetch_error) return fail(*fetch_error);
    auto it = held.find(id);
    if (it == held.end()) return fail(Error::not_found("message " + id));
    return it->second;
  }
};

class ServerSearch : public support::ActionsTest {
 protected:
  void SetUp() override {
    // ctx() and account come from the base class, so its SetUp runs first.
    support::ActionsTest::SetUp();
    server = std::make_shared<Server>();
    ctx().set_provider(account, server);
  }
  // Records the messages it is asked to classify; decides nothing.
  Result<SearchResults> run(std::string_view query, std::uint32_t limit) {
    return search::search_server(ctx(), query, limit,
                                 [&](store::Conn&, const std::shared_ptr<Embedder>&, const std::vector<std::int64_t>& ids)
                                     -> Result<std::vector<std::int64_t>> {
                                   classified.insert(classified.end(), ids.begin(), ids.end());
                                   return std::vector<std::int64_t>{};
                                 });
  }
  std::shared_ptr<Server> server;
  std::vector<std::int64_t> classified;
};

TEST_F(ServerSearch, StoredMailIsShownAndMissingMailFetchedStoredAndClassified) {
  const auto kept = add({{.id = "s1", .thread = "ta", .date = 1, .subject = "Budget plan"},
                         {.id = "s2", .thread = "ta", .date = 2, .subject = "Re: Budget plan"}});
  server->held["n1"] = {.id = "n1", .thread = "tb", .date = 3, .labels = {"INBOX"}, .subject = "Old budget"};
  // The order of the references decides the hits: thread ta is met first through s2, so s2 stands
  // for it and s1 adds no second hit. Thread tb comes second.
  server->found = {{"s2", "ta"}, {"gone", "tg"}, {"n1", "tb"}, {"s1", "ta"}};
  // Subscribed after add, so that only events of the search itself are seen.
  auto rx = ctx().subscribe();

  // The limit passed on is held between 1 and 100: 250 here reaches the provider as 100, and the 0
  // further down as 1.
  auto r = run(" budget ", 250);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(server->limits, (std::vector<std::uint32_t>{100}));
  EXPECT_EQ(server->fetched, (std::vector<std::string>{"gone", "n1"}));  // stored mail is not fetched
  EXPECT_EQ(r->query, " budget ");
  EXPECT_TRUE(r->from_server);
  EXPECT_FALSE(r->corrected_query);
  ASSERT_EQ(r->hits.size(), 2u);  // one per thread; the gone message left out
  EXPECT_EQ(r->hits[0].message_id, kept[1]);
  const auto added = count("SELECT id FROM messages WHERE provider_message_id = 'n1'");
  EXPECT_EQ(r->hits[1].message_id, added);
  for (const auto& h : r->hits) {
    EXPECT_TRUE(h.remote);
    EXPECT_EQ(h.score, 0);
    EXPECT_NE(h.highlight.find("udget"), std::string::npos) << h.highlight;
  }
  // Only headers came, so the body is marked as pending and the snippet is the provider's.
  EXPECT_EQ(dump("SELECT body_pending, snippet FROM messages WHERE id = " + std::to_string(added)),
            "1|the snippet of n1|\n");
  EXPECT_EQ(classified, (std::vector<std::int64_t>{added}));
  // One event for the thread that got a new message; ta did not change and is not named.
  EXPECT_EQ(rx.try_recv(), CoreEvent::threads_changed({thread_of(added)}));
  EXPECT_EQ(rx.try_recv(), std::nullopt);

  // Found again, it is in the store: no fetch, no event.
  server->fetched.clear();
  server->found = {{"n1", "tb"}};
  ASSERT_EQ(run("budget", 0)->hits.size(), 1u);
  EXPECT_EQ(server->limits.back(), 1u);
  EXPECT_EQ(server->fetched, (std::vector<std::string>{}));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST_F(ServerSearch, WithoutHeaderFetchesTheWholeMessageIsStored) {
  server->headers = false;
  server->held["n1"] = {.id = "n1", .thread = "tb", .body = "The whole text."};
  server->found = {{"n1", "tb"}};
  ASSERT_EQ(run("whole", 10)->hits.size(), 1u);
  EXPECT_EQ(dump("SELECT body_pending, body_text FROM messages"), "0|The whole text.\r\n|\n");
}

TEST_F(ServerSearch, MailThatSyncStoredMeanwhileIsNotStoredTwice) {
  server->held["n1"] = {.id = "n1", .thread = "tb"};
  server->found = {{"n1", "tb"}};
  // The fetch runs with no connection held: sync stores the message while it is under way.
  server->on_fetch = [&](const std::string&) { add({server->held["n1"]}); };
  auto rx = ctx().subscribe();
  // The message still gives a hit, but this search did not store it: no second row, no
  // classification, no event.
  ASSERT_EQ(run("x", 10)->hits.size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);
  EXPECT_TRUE(classified.empty());
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST_F(ServerSearch, AThreadWhoseFirstMessageWentIsShownByItsNextOne) {
  const auto kept = add({{.id = "s2", .thread = "ta", .date = 2, .subject = "Kept"}});
  server->held["n1"] = {.id = "n1", .thread = "ta", .date = 1};
  // n1 is listed first and so would stand for thread ta. Once its row is gone the hit falls to s2,
  // the next reference of the same thread.
  server->found = {{"n1", "ta"}, {"s2", "ta"}};
  // n1 is gone again before its hit is built (deleted here in its classification, as a sync could delete it
  // at that moment).
  auto r = search::search_server(ctx(), "x", 10,
                                 [](store::Conn& conn, const std::shared_ptr<Embedder>&,
                                    const std::vector<std::int64_t>& ids) -> Result<std::vector<std::int64_t>> {
                                   for (auto id : ids) VL_CHECK(conn.exec("DELETE FROM messages WHERE id = ?1", id));
                                   return std::vector<std::int64_t>{};
                                 });
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->hits.size(), 1u);
  EXPECT_EQ(r->hits[0].message_id, kept[0]);
}

TEST_F(ServerSearch, Failures) {
  server->held["n1"] = {.id = "n1", .thread = "ta"};
  server->found = {{"n1", "ta"}, {"n2", "tb"}};
  auto rx = ctx().subscribe();
  // The error is raised at n2, after n1 was fetched, so the call fails halfway with n1 already
  // stored.
  server->on_fetch = [&](const std::string& id) {
    if (id == "n2") server->fetch_error = Error::offline();
  };
  EXPECT_EQ(run("x", 10).error().display(), "offline");
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);  // what was stored before stays
  EXPECT_EQ(rx.try_recv(), std::nullopt);                 // but is not announced by the failed call

  // fetch_error is still set, but the search comes before any fetch, so quota is what the caller
  // sees.
  server->search_error = Error::provider("quota");
  EXPECT_EQ(run("x", 10).error().display(), "provider error: quota");

  // An account without a provider is passed over; a profile without accounts is refused.
  ctx().edit_providers([](std::vector<ProviderEntry>& list) { list.clear(); });
  // search_error is still set as well; with no provider left to ask, the call succeeds without
  // hits.
  EXPECT_TRUE(run("x", 10)->hits.empty());
  ASSERT_TRUE(ctx().write()->exec("DELETE FROM accounts"));
  EXPECT_EQ(run("x", 10).error().display(), "not found: account");
}

}  // namespace
