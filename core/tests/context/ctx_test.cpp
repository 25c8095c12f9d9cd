/*
 * Exercises the shared context: how it picks a provider for an account, delivers events, swaps its
 * embedder and hands out database connections. Each test builds its own context, so the only state
 * that outlives a test is the global list of recorded hold times. Connection handles are kept in
 * short scopes or single expressions, since a hold lasts as long as its handle.
 */
#include <gtest/gtest.h>

#include <thread>

#include "api/core.h"
#include "context/ctx.h"
#include "sqlite3.h"
#include "support/test_ctx.h"

using namespace vorlane;

namespace {

// A provider that answers nothing; the tests only compare identities.
class StubProvider final : public Provider {
 public:
  Result<Profile> profile() override { return fail(Error::offline()); }
  Result<std::vector<ProviderLabel>> list_labels() override { return fail(Error::offline()); }
  Result<MessageIdPage> list_message_ids(const std::optional<std::string>&, const std::optional<std::string>&,
                                         std::uint32_t) override {
    return fail(Error::offline());
  }
  Result<RawMessage> get_message(const std::string&) override { return fail(Error::offline()); }
  Result<HistoryPage> history_since(const std::string&, const std::optional<std::string>&) override {
    return fail(Error::offline());
  }
  Status modify_labels(const std::vector<std::string>&, const std::vector<std::string>&,
                       const std::vector<std::string>&) override {
    return fail(Error::offline());
  }
  Status trash(const std::vector<std::string>&) override { return fail(Error::offline()); }
  Status untrash(const std::vector<std::string>&) override { return fail(Error::offline()); }
  Result<MessageRef> send_raw(const std::string&, const std::optional<std::string>&) override {
    return fail(Error::offline());
  }
  Result<DraftRef> create_draft(const std::string&, const std::optional<std::string>&) override {
    return fail(Error::offline());
  }
  Result<DraftRef> update_draft(const std::string&, const std::string&, const std::optional<std::string>&) override {
    return fail(Error::offline());
  }
  Status delete_draft(const std::string&) override { return fail(Error::offline()); }
  Result<std::optional<DraftRef>> find_draft(const std::string&) override { return fail(Error::offline()); }
  Result<std::vector<MessageRef>> search(const std::string&, std::uint32_t) override { return fail(Error::offline()); }
  Result<std::vector<std::uint8_t>> fetch_attachment(const std::string&, const std::string&) override {
    return fail(Error::offline());
  }
};

}  // namespace

TEST(Ctx, ProviderLookup) {
  // Three objects of one class, so comparing pointers tells which list entry was picked.
  auto P = std::make_shared<StubProvider>(), Q = std::make_shared<StubProvider>(),
       R = std::make_shared<StubProvider>();
  using Entries = std::vector<ProviderEntry>;
  struct Case {
    const char* name;
    Entries list;
    std::shared_ptr<Provider> want;  // null: Auth
  };
  // Account 5 is looked up in each case. Its own entry wins, the first one if there are two. The
  // entry without an account serves it only while no entry names an account: beside {3, Q} it no
  // longer does, and the lookup fails.
  const Case cases[] = {
      {"profile-wide serves any account", {{std::nullopt, P}}, P},
      {"other account only", {{3, Q}}, nullptr},
      {"profile-wide beside an account entry", {{std::nullopt, P}, {3, Q}}, nullptr},
      {"own entry", {{3, Q}, {5, R}}, R},
      {"first of two entries for the account", {{5, Q}, {5, R}}, Q},
      {"own entry before profile-wide", {{std::nullopt, P}, {5, R}}, R},
      {"empty list", {}, nullptr},
  };
  auto t = support::test_ctx();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning the whole list leaves no entry of the previous case behind.
    t.ctx->edit_providers([&](Entries& list) { list = c.list; });
    auto got = t.ctx->provider(5);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->get(), c.want.get());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), Error::Kind::Auth);
      EXPECT_EQ(got.error().display(), "sign-in required: account 5 is not signed in");
    }
  }
  // The list comes back as registered; holders keep their provider after it is replaced.
  t.ctx->edit_providers([&](Entries& list) { list = {{3, Q}, {std::nullopt, P}}; });
  auto copy = t.ctx->providers();
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[0].account_id, 3);
  EXPECT_EQ(copy[1].provider, P);
}

TEST(Ctx, EmitReachesLiveSubscribersInOrderAndDropsGoneOnes) {
  auto t = support::test_ctx();
  Core core = t.core();
  t.ctx->emit(CoreEvent::labels_changed(0));  // before anyone subscribed: reaches nobody
  auto a = core.subscribe();
  // In an optional so that this receiver can be destroyed halfway through while a and b live on.
  std::optional<Receiver<CoreEvent>> gone = core.subscribe();
  auto b = core.subscribe();
  t.ctx->emit(CoreEvent::labels_changed(1));
  gone.reset();
  // Dropping a receiver does not lower the count by itself: it is still 3 here, and 2 once the
  // later emits have run.
  EXPECT_EQ(t.ctx->subscriber_count(), 3u);
  // Publishers on several threads: each subscriber sees one total order.
  std::vector<std::thread> threads;
  // k is captured by value because the loop goes on changing it while the threads run.
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      // The ids carry the publisher and its sequence number, which the order check at the end
      // reads back.
      for (int i = 0; i < 100; ++i) t.ctx->emit(CoreEvent::threads_changed({k, i}));
    });
  // Join before draining: an empty queue marks the end only when no publisher is still running.
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.ctx->subscriber_count(), 2u);

  std::vector<CoreEvent> seen_a, seen_b;
  while (auto e = a.try_recv()) seen_a.push_back(*e);
  while (auto e = b.try_recv()) seen_b.push_back(*e);
  // One labels event plus 4 * 100 thread events; the one emitted before subscribing is absent.
  ASSERT_EQ(seen_a.size(), 401u);
  EXPECT_EQ(seen_a[0], CoreEvent::labels_changed(1));
  EXPECT_EQ(seen_a, seen_b);
  std::vector<int> last(4, -1);  // each publisher's events stay in its order
  // Starts at 1 because entry 0 is the labels event, which has no thread ids to read.
  for (std::size_t i = 1; i < seen_a.size(); ++i) {
    auto ids = seen_a[i].get<CoreEvent::ThreadsChanged>()->thread_ids;
    // With last at -1, a publisher's first event must carry 0 and the next one 1, so a lost,
    // repeated or swapped event breaks the chain.
    EXPECT_EQ(ids[1], last[ids[0]] + 1);
    last[ids[0]] = static_cast<int>(ids[1]);
  }
}

TEST(Ctx, SharedObjectsOutliveTheirReplacement) {
  auto t = support::test_ctx();
  // This shared pointer keeps the first embedder alive, so it can still embed after another has
  // been installed.
  auto old = t.ctx->embedder();
  EXPECT_EQ(old->model_id(), "test-384");
  // Subscribed before the swap; an event emitted earlier would not reach this receiver.
  auto rx = t.ctx->subscribe();
  t.ctx->set_embedder(std::make_shared<support::FakeEmbedder>(8));
  EXPECT_EQ(t.ctx->embedder()->dim(), 8u);
  EXPECT_EQ(rx.try_recv(), CoreEvent::status_changed());  // the status names the embedder's model
  EXPECT_EQ(old->embed({"still works"}).value().size(), 1u);
  EXPECT_EQ(t.ctx->secrets(), t.secrets);
  // Swapping the embedder neither loads vectors, requests a stop nor wakes the sync: all three
  // still have their starting values.
  EXPECT_FALSE(t.ctx->vectors.loaded());
  EXPECT_FALSE(t.ctx->stop.load());
  EXPECT_EQ(t.ctx->sync.wake_generation(), 0u);
}

TEST(Ctx, ConnectionsShareOneMigratedFile) {
  auto t = support::test_ctx();
  // The writer opened first and migrated the new file: the readers found nothing to write.
  EXPECT_GT(sqlite3_total_changes64(t.ctx->write()->raw()), 0);
  // SQLite keeps this total per connection, so 0 means the reader itself changed no row, whatever
  // the writer did to the same file.
  EXPECT_EQ(sqlite3_total_changes64(t.ctx->read()->raw()), 0);
  EXPECT_EQ(sqlite3_total_changes64(t.ctx->read_bg()->raw()), 0);
  {
    auto w = t.ctx->write();
    ASSERT_TRUE(w->exec("INSERT INTO settings(key, value) VALUES ('k', '1')"));
  }
  // The row went in through the write connection, so reading it through the others shows that they
  // are open on the same database.
  EXPECT_EQ(t.ctx->read()->query_one<std::string>("SELECT value FROM settings").value(), "1");
  EXPECT_EQ(t.ctx->read_bg()->query_one<int64_t>("PRAGMA user_version").value(), 10);
  // While `write` holds an open transaction, the readers go on and see the last committed state.
  {
    auto w = t.ctx->write();
    // Declared after w, so the transaction is destroyed first, while its connection is still held.
    auto tx = w->transaction().value();
    ASSERT_TRUE(w->exec("UPDATE settings SET value = '2'"));
    std::thread reader([&] {
      EXPECT_EQ(t.ctx->read()->query_one<std::string>("SELECT value FROM settings").value(), "1");
    });
    // Joined before the commit, so the read must finish while '2' is still uncommitted. A reader
    // that waited for the writer would hang here.
    reader.join();
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(t.ctx->read_bg()->query_one<std::string>("SELECT value FROM settings").value(), "2");
}

namespace {
// Global because the observer is a plain function with no state of its own. There is no lock: the
// test takes its holds on one thread.
std::vector<std::chrono::steady_clock::duration> g_write_holds;
void note_write_hold(std::chrono::steady_clock::duration held) { g_write_holds.push_back(held); }
}  // namespace

TEST(Ctx, WriteHoldObserverSeesEachHoldOfWriteOnly) {
  auto t = support::test_ctx();
  // The list survives the test, so a repeated run in the same process would otherwise count old
  // entries.
  g_write_holds.clear();
  { auto w = t.ctx->write(); }  // no observer: nothing recorded
  t.ctx->observe_write_holds(&note_write_hold);
  {
    auto w = t.ctx->write();
    // Sleeps inside the scope so that the wait is part of the hold. sleep_for may overrun but does
    // not return early, hence only a lower bound is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  { auto r = t.ctx->read(); }
  { auto r = t.ctx->read_bg(); }
  { auto w = t.ctx->write(); }
  t.ctx->observe_write_holds(nullptr);
  { auto w = t.ctx->write(); }
  // Of the four write() holds, only the two taken while the observer was set are recorded; read()
  // and read_bg() add nothing.
  ASSERT_EQ(g_write_holds.size(), 2u);
  EXPECT_GE(g_write_holds[0], std::chrono::milliseconds(20));
}
