/*
 * Drives the Core facade against a SQLite store on disk and checks listing, reading, account
 * removal, storage clean-up, drafts and the background threads. Most tests seed accounts and mail
 * straight into the store through the write connection, call Core, then compare its result with
 * rows, files, secrets or events left behind. Where several threads take part, held locks, a gated
 * provider and polling with eventually fix the order instead of plain sleeps. ASSERT guards
 * results that later lines dereference, EXPECT the rest.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api/core.h"
#include "attachments/attachments.h"
#include "gmail/oauth.h"
#include "mock/mock_provider.h"
#include "sqlite3.h"
#include "store/ingest.h"
#include "store/mail.h"
#include "store/threads.h"
#include "support/eventually.h"
#include "support/faulty_provider.h"
#include "support/mail_store.h"
#include "support/test_ctx.h"
#include "sync/engine.h"
#include "sync/sync.h"

using namespace vorlane;
namespace fs = std::filesystem;

namespace {

// The query must yield one integer row, since the result is unwrapped without a check.
std::int64_t count(Ctx& ctx, const std::string& sql) { return ctx.read()->query_one<std::int64_t>(sql).value(); }

// Compared before and after a call, the generation shows whether sync was woken in between.
std::uint64_t wake_gen(Ctx& ctx) {
  return ctx.sync.wake_generation();
}

// Ingests messages straight into the store, one transaction for the lot.
store::ingest::Ingested ingest(Ctx& ctx, std::int64_t account, const std::vector<support::Msg>& msgs) {
  // Holds the ids of the last message that went in, so the order of msgs matters to callers: for
  // {a1, a2} the returned message_id is that of a2.
  store::ingest::Ingested last;
  auto db = ctx.write();
  // Declared after db, so the transaction is destroyed before the write handle it runs on.
  auto tx = db->transaction();
  EXPECT_TRUE(tx);
  for (const auto& m : msgs) {
    auto r = store::ingest::ingest(*db, account, RawMessage{m.id, m.thread, m.labels, support::raw_of(m), m.date});
    EXPECT_TRUE(r) << r.error().display();
    if (r) last = *r;
  }
  EXPECT_TRUE(tx->commit());
  return last;
}

// Writes the account row directly, without going through Core. No provider is registered by this,
// so tests that need one set it themselves.
std::int64_t add_account(Ctx& ctx, std::string_view kind, std::string_view email) {
  return store::upsert_account(*ctx.write(), kind, email, std::nullopt).value();
}

// A file in the attachment cache of the account.
fs::path cached_file(const support::TestCtx& t, std::int64_t account) {
  // The path has to match the cache layout that Core works on: the database path plus
  // ".attachments", then one directory per account id.
  const fs::path dir = fs::path(t.db_path + ".attachments") / std::to_string(account) / "m-att0";
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the three bytes are on disk before
  // the path is returned. The cache size test counts on that length.
  std::ofstream(dir / "a.pdf") << "pdf";
  return dir / "a.pdf";
}

// Secret store whose remove fails while the flag is set. Reads and writes still reach the
// in-memory store, so a test can plant a key and see that it survived the failed removal.
class FailingSecrets final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const std::string& key) override { return inner.get(key); }
  Status set(const std::string& key, const std::string& value) override { return inner.set(key, value); }
  Status remove(const std::string& key) override {
    if (failing) return fail(Error::io("keychain locked"));
    return inner.remove(key);
  }
  MemorySecretStore inner;
  std::atomic<bool> failing{true};
};

using support::eventually;

}  // namespace

TEST(Core, ListLimitsAndViews) {
  auto t = support::test_ctx();
  Core core = t.core();
  const auto acct = add_account(*t.ctx, "mock", "me@example.com");
  std::vector<support::Msg> msgs;
  // One thread more than the largest page of 500, so even a full page has something left and must
  // carry a cursor. Dates run from 1000 to 1500, which makes 1500 the newest.
  for (int i = 0; i < 501; ++i)
    msgs.push_back({.id = "m" + std::to_string(i), .thread = "t" + std::to_string(i), .date = 1000 + i,
                    .labels = {"INBOX"}});
  ingest(*t.ctx, acct, msgs);

  // Pairs of requested limit and expected rows. The limit is clamped to 1 through 500: 0 gives 1
  // row, 1000 gives 500, and values between pass unchanged.
  const std::pair<std::uint32_t, std::size_t> limits[] = {{0, 1}, {1, 1}, {7, 7}, {500, 500}, {1000, 500}};
  for (auto [limit, rows] : limits) {
    auto page = core.list_threads_in(View::inbox(), std::nullopt, std::nullopt, limit);
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(page->items.size(), rows) << limit;
    EXPECT_TRUE(page->next_cursor) << limit;
  }
  auto mine = core.list_threads_in(View::inbox(), acct, std::nullopt, 3);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->items.front().subject, "Hello");
  EXPECT_EQ(mine->items.front().last_date, 1500);
  // No account has this id; the filter then matches nothing and yields an empty page, not an
  // error.
  EXPECT_TRUE(core.list_threads_in(View::inbox(), acct + 1, std::nullopt, 3)->items.empty());

  EXPECT_EQ(core.thread_count_in(View::inbox(), std::nullopt)->total, 501);
  EXPECT_EQ(core.thread_count_in(View::sent(), acct)->total, 0);

  // Search views are answered by search, with the same limit clamp; they have no count.
  auto listed = core.list_threads_in(View::search("hello"), std::nullopt, std::nullopt, 1000);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->items.size(), 500u);
  EXPECT_EQ(listed->items.front().last_date, 1500);
  EXPECT_TRUE(listed->next_cursor);
  auto counted = core.thread_count_in(View::search("hello"), std::nullopt);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().display(), "invalid input: search views have no count");
}

TEST(Core, ViewKeys) {
  // Sent and drafts are plain label views, so their keys take the label form. A search view has no
  // key at all.
  const std::pair<View, std::optional<std::string>> cases[] = {
      {View::inbox(), "inbox"},          {View::split("news"), "split:news"}, {View::label("L1"), "label:L1"},
      {View::snoozed(), "snoozed"},      {View::sent(), "label:SENT"},        {View::drafts(), "label:DRAFT"},
      {View::search("x"), std::nullopt},
  };
  for (const auto& [view, key] : cases) EXPECT_EQ(view.key(), key);
}

TEST(Core, GetThreadRendersFirstUnreadElseNewest) {
  auto t = support::test_ctx();
  Core core = t.core();
  const auto acct = add_account(*t.ctx, "mock", "me@example.com");
  auto thread_of = [&](const std::string& tid, std::vector<bool> unread) {
    std::vector<support::Msg> msgs;
    for (std::size_t i = 0; i < unread.size(); ++i) {
      // Dates rise with the index, so the last message is the newest and index i in the vector is
      // also its place in the returned thread.
      support::Msg m{.id = tid + "-" + std::to_string(i), .thread = tid, .date = 100 + std::int64_t(i),
                     .labels = {"INBOX"}, .body = "Body number " + std::to_string(i) + "."};
      if (unread[i]) m.labels.push_back("UNREAD");
      msgs.push_back(m);
    }
    return ingest(*t.ctx, acct, msgs).thread_id;
  };
  struct Case {
    std::vector<bool> unread;
    std::size_t shown;
  };
  // With no unread message the newest is shown, so three read ones give index 2. With {true,
  // false, true} the first unread wins, giving 0 although message 2 is unread and newer.
  const Case cases[] = {{{false, false, false}, 2}, {{false, true, false}, 1}, {{true, false, true}, 0}, {{false}, 0}};
  int n = 0;
  for (const auto& c : cases) {
    // A new provider thread id for each case keeps its messages out of the threads of earlier
    // cases.
    const auto thread = thread_of("t" + std::to_string(n++), c.unread);
    auto d = core.get_thread(thread);
    ASSERT_TRUE(d) << d.error().display();
    ASSERT_EQ(d->messages.size(), c.unread.size());
    EXPECT_EQ(d->thread.id, thread);
    EXPECT_EQ(d->body.message_id, d->messages[c.shown].id);
    EXPECT_NE(d->body.html.find("Body number " + std::to_string(c.shown) + "."), std::string::npos);
  }
}

TEST(Core, GetThreadAsksForMissingBodies) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  Core core = t.core();
  const auto acct = add_account(ctx, "mock", "me@example.com");
  const auto a = ingest(ctx, acct, {{.id = "a1", .thread = "ta", .date = 1, .labels = {"INBOX"}},
                                    {.id = "a2", .thread = "ta", .date = 2, .labels = {"INBOX"}}});
  const auto b = ingest(ctx, acct, {{.id = "b1", .thread = "tb", .date = 3, .labels = {"INBOX"}}});
  {
    // The block gives the write handle back before get_thread runs, whose request for bodies has
    // to write as well.
    auto db = ctx.write();
    ASSERT_TRUE(db->exec("UPDATE messages SET body_pending = 1 WHERE id = ?1", a.message_id));
    // The UPDATE went around ingest, so the thread row is refreshed by hand to agree with its
    // messages.
    ASSERT_TRUE(store::refresh_thread(*db, a.thread_id));
  }

  // Nothing pending: nothing to ask for, so no request and no wake (the request wakes sync only when it
  // marks something, which is decided here rather than waited for).
  const auto before = wake_gen(ctx);
  ASSERT_TRUE(core.get_thread(b.thread_id));
  EXPECT_EQ(sync::engine::want_bodies(ctx, b.thread_id).value(), false);

  auto d = core.get_thread(a.thread_id);
  ASSERT_TRUE(d) << d.error().display();
  // The call does not wait for the body: it returns the message still marked pending.
  EXPECT_TRUE(d->messages[1].body_pending);
  auto state = [&] {
    return count(ctx, "SELECT body_pending FROM messages WHERE id = " + std::to_string(a.message_id));
  };
  // Pending moves from 1, body not stored, to 2, body asked for. It is polled because the request
  // may be carried out after get_thread has returned.
  EXPECT_TRUE(eventually([&] { return state() == 2; }));
  EXPECT_TRUE(eventually([&] { return wake_gen(ctx) > before; }));
  // Both threads were opened and three messages are stored, yet just one has an opening time:
  // showing a message whose body is already there records none.
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM messages WHERE opened_at IS NOT NULL"), 1);

  // Already wanted: a second request marks nothing new, so it does not wake sync again.
  ASSERT_TRUE(core.get_thread(a.thread_id));
  EXPECT_EQ(sync::engine::want_bodies(ctx, a.thread_id).value(), false);
  EXPECT_EQ(state(), 2);
}

// A write committed between get_thread's reads (sync does that) shows in none of them.
TEST(Core, GetThreadReadsOneSnapshot) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  const auto acct = add_account(ctx, "mock", "me@example.com");
  const auto first = ingest(ctx, acct, {{.id = "m1", .thread = "t1", .date = 10, .labels = {"INBOX"}}});
  // State handed to the C trace callback through its void pointer. The done flag lets the extra
  // write happen once, however often the statement is seen.
  struct Between {
    Ctx* ctx;
    std::int64_t account;
    bool done = false;
  } between{&ctx, acct};
  // Once the thread row is read, a second message joins the thread before the messages are read.
  auto on_statement = [](unsigned, void* arg, void* stmt, void*) -> int {
    auto* b = static_cast<Between*>(arg);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    // Recognises the messages query by a piece of its SQL text. If that query is reworded, this no
    // longer matches and the ASSERT on between.done fails, so the two must change together.
    if (!b->done && sql && std::string_view(sql).find("FROM messages m WHERE m.thread_id") != std::string_view::npos) {
      b->done = true;
      // Another thread's write, as sync makes it: this thread holds `read`.
      std::thread([b] { ingest(*b->ctx, b->account, {{.id = "m2", .thread = "t1", .date = 20, .labels = {"INBOX"}}}); })
          .join();
    }
    return 0;
  };
  // Traces the read connection only, so the ingest on the write connection does not call back into
  // this function. SQLite reports a statement as it starts to run, and the join in the callback
  // means the second message is committed before the messages are read.
  sqlite3_trace_v2(ctx.read()->raw(), SQLITE_TRACE_STMT, on_statement, &between);
  auto d = t.core().get_thread(first.thread_id);
  // Removes the callback before the second get_thread below and before the object it points to
  // goes out of scope.
  sqlite3_trace_v2(ctx.read()->raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(between.done);
  ASSERT_TRUE(d) << d.error().display();
  // Count and list come from different statements; both must show the state before the second
  // message, or the thread would contradict itself.
  EXPECT_EQ(d->thread.message_count, 1);
  EXPECT_EQ(d->messages.size(), 1u);
  EXPECT_EQ(t.core().get_thread(first.thread_id)->messages.size(), 2u) << "the next call sees the write";
}

TEST(Core, NotFoundTexts) {
  auto t = support::test_ctx();
  Core core = t.core();
  const auto acct = add_account(*t.ctx, "mock", "me@example.com");
  // A thread row without messages, inserted by raw SQL. It separates the two errors below: no such
  // thread, and a thread with nothing to show.
  const auto empty = t.ctx->write()
                         ->insert("INSERT INTO threads (account_id, provider_thread_id) VALUES (?1, 'empty')", acct)
                         .value();
  const std::pair<Result<ThreadDetail>, std::string> cases[] = {
      {core.get_thread(4242), "not found: thread 4242"},
      {core.get_thread(empty), "not found: messages of thread " + std::to_string(empty)},
  };
  for (const auto& [r, text] : cases) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), text);
  }
  EXPECT_EQ(core.get_message_body(77, true).error().kind(), Error::Kind::NotFound);
  EXPECT_EQ(core.remove_account(99).error().display(), "not found: account 99");
}

TEST(Core, RemoteContentOnlyWhenAskedOrAllowed) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  Core core = t.core();
  const auto acct = add_account(ctx, "mock", "me@example.com");
  const std::string raw =
      "From: Shop <news@shop.example>\r\nTo: me@example.com\r\nSubject: Sale\r\nMessage-ID: <h1@shop.example>\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n"
      "<p>Deals</p><img src=\"https://cdn.shop.example/banner.png\" alt=\"banner\">\r\n";
  store::ingest::Ingested m;
  {
    auto db = ctx.write();
    auto tx = db->transaction();
    m = store::ingest::ingest(*db, acct, RawMessage{"h1", "th", {"INBOX"}, raw, 5}).value();
    // Set by hand, so the allowance further down is tested for a verified sender only.
    ASSERT_TRUE(db->exec("UPDATE messages SET sender_verified = 1 WHERE id = ?1", m.message_id));
    ASSERT_TRUE(tx->commit());
  }
  const std::string remote = "https://cdn.shop.example/banner.png";

  // Without permission the address is stripped from the HTML, but the flag still tells that
  // something was held back.
  auto blocked = core.get_message_body(m.message_id, false);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->html.find(remote), std::string::npos);
  EXPECT_TRUE(blocked->had_remote_content);
  // Opening the thread must render the same body as asking for the message without remote content,
  // so neither path can load images the other blocks.
  EXPECT_EQ(core.get_thread(m.thread_id)->body, *blocked);

  auto forced = core.get_message_body(m.message_id, true);
  ASSERT_TRUE(forced);
  EXPECT_NE(forced->html.find(remote), std::string::npos);

  // The argument true applied to a single call; this permission is stored. Later calls that pass
  // false now keep the image, through the message and through the thread alike.
  ASSERT_TRUE(core.allow_remote_images(m.message_id));
  EXPECT_NE(core.get_message_body(m.message_id, false)->html.find(remote), std::string::npos);
  EXPECT_NE(core.get_thread(m.thread_id)->body.html.find(remote), std::string::npos);
}

TEST(Core, RemoveAccountTakesEverythingOfThatAccountOnly) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  Core core = t.core();
  // The mixed case is deliberate: the sign-in below is stored under the lower-case address, and
  // removal has to find it all the same.
  const auto gone = add_account(ctx, "gmail", "Me@Example.com");
  const auto kept = add_account(ctx, "mock", "other@example.com");
  std::vector<support::Msg> msgs;
  for (int i = 0; i < 450; ++i)  // more than two deletion steps
    msgs.push_back({.id = "g" + std::to_string(i), .thread = "t" + std::to_string(i % 430), .date = i,
                    .labels = {"INBOX", "UNREAD"}});
  ingest(ctx, gone, msgs);
  ingest(ctx, kept, {{.id = "k1", .thread = "k", .date = 9, .labels = {"INBOX"}}});
  auto provider = std::make_shared<mock::MockProvider>();
  ctx.set_provider(gone, provider);
  // Both accounts share one provider object, so removal has to pick the registration by account id
  // and not by pointer.
  ctx.set_provider(kept, provider);
  ASSERT_TRUE(t.secrets->set(gmail::oauth::refresh_key("me@example.com"), "rt-gone"));
  // The mock account gets a key it would not normally own. It must outlive both removals, since a
  // mock account has no sign-in to delete.
  ASSERT_TRUE(t.secrets->set(gmail::oauth::refresh_key("other@example.com"), "rt-kept"));
  const auto gone_file = cached_file(t, gone);
  const auto kept_file = cached_file(t, kept);
  ASSERT_TRUE(ctx.write()->exec("INSERT INTO triage_model VALUES ('people', x'00', 0, 1, 1)"));
  ASSERT_TRUE(ctx.write()->exec("INSERT INTO triage_senders (account_id, email) VALUES (?1, 'a@x.com'), "
                                "(?2, 'a@x.com')", gone, kept));
  // Subscribed before the removal so that its event is waiting in the receiver when try_recv looks
  // for it.
  auto rx = core.subscribe();

  ASSERT_TRUE(core.remove_account(gone));

  auto accounts = core.list_accounts().value();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].id, kept);
  const std::string other = " WHERE account_id = " + std::to_string(gone);
  for (const char* table : {"threads", "messages", "labels", "triage_senders"})
    EXPECT_EQ(count(ctx, "SELECT count(*) FROM " + std::string(table) + other), 0) << table;
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM triage_senders"), 1);
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM triage_model"), 0);  // trained again from what remains
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(core.thread_count_in(View::inbox(), std::nullopt).value(), (ThreadCount{1, 0}));
  ASSERT_EQ(ctx.providers().size(), 1u);
  EXPECT_EQ(ctx.providers()[0].account_id, kept);
  EXPECT_FALSE(fs::exists(gone_file));
  EXPECT_TRUE(fs::exists(kept_file));
  EXPECT_EQ(t.secrets->get(gmail::oauth::refresh_key("me@example.com")).value(), std::nullopt);
  EXPECT_EQ(t.secrets->get(gmail::oauth::refresh_key("other@example.com")).value(), "rt-kept");
  auto e = rx.try_recv();
  ASSERT_TRUE(e);
  // The event lists no thread ids, even though 430 threads went away.
  EXPECT_EQ(*e, CoreEvent::threads_changed({}));

  // The mock account has no stored sign-in to remove, and a repeat finds nothing.
  ASSERT_TRUE(core.remove_account(kept));
  EXPECT_EQ(t.secrets->get(gmail::oauth::refresh_key("other@example.com")).value(), "rt-kept");
  EXPECT_EQ(core.remove_account(kept).error().display(), "not found: account " + std::to_string(kept));
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM threads"), 0);
}

TEST(Core, RemoveAccountFailingSecretStoreCanBeRetried) {
  // Declared first, hence destroyed last: the directory outlives the context that has its database
  // open there.
  support::TempDir dir;
  const std::string path = dir.file("p.sqlite");
  auto secrets = std::make_shared<FailingSecrets>();
  // Opened by hand rather than through test_ctx, because the test needs its own secret store
  // inside the context.
  auto ctx = Ctx::open(path, secrets, std::make_shared<support::FakeEmbedder>()).value();
  Core core(ctx);
  const auto acct = add_account(*ctx, "gmail", "me@example.com");
  ingest(*ctx, acct, {{.id = "m1", .thread = "t1", .date = 1, .labels = {"INBOX"}}});
  const std::string key = gmail::oauth::refresh_key("me@example.com");
  ASSERT_TRUE(secrets->set(key, "rt"));

  auto r = core.remove_account(acct);
  // The failing secret store must stop the removal before the account row or its mail is deleted.
  // Otherwise the key would stay behind with no account left from which to retry.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io error: keychain locked");
  // The account is still there to remove again, and so is its mail.
  EXPECT_EQ(core.list_accounts()->size(), 1u);
  EXPECT_EQ(count(*ctx, "SELECT count(*) FROM messages"), 1);

  secrets->failing = false;
  ASSERT_TRUE(core.remove_account(acct));
  EXPECT_TRUE(core.list_accounts()->empty());
  EXPECT_EQ(secrets->get(key).value(), std::nullopt);
  EXPECT_EQ(count(*ctx, "SELECT count(*) FROM messages"), 0);
}

TEST(Core, RemoveAccountWaitsForTheRunningPass) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  Core core = t.core();
  const auto acct = add_account(ctx, "mock", "me@example.com");
  ctx.set_provider(acct, std::make_shared<mock::MockProvider>());
  auto lock = sync::run_lock(ctx, RunLockKey{acct, 0});
  std::unique_lock pass(*lock);  // a pass of the account is running

  // Up to the unlock use EXPECT, not ASSERT. An early return would destroy this future before the
  // lock, and the future from std::async waits in its destructor for a removal that is itself
  // waiting for that lock.
  auto removal = std::async(std::launch::async, [&] { return core.remove_account(acct); });
  EXPECT_TRUE(eventually([&] { return ctx.providers().empty(); }));  // no new pass can start
  // The removal holds the run lock's handle (as do the table and this test): it waits for the lock.
  EXPECT_TRUE(eventually([&] { return lock.use_count() == 3; }));
  // A wait of zero seconds only asks for the state: the removal has not finished, and the account
  // is still listed.
  EXPECT_EQ(removal.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(core.list_accounts()->size(), 1u);
  // Has to come before get(), which would otherwise wait for ever on a removal blocked by this
  // lock.
  pass.unlock();
  EXPECT_TRUE(removal.get());
  EXPECT_TRUE(core.list_accounts()->empty());
}

namespace {

// Holds every listing call until released; tells when the first one arrived.
class GatedProvider final : public support::FaultyProvider {
 public:
  using FaultyProvider::FaultyProvider;
  // Announces its arrival, then sleeps until the gate opens. The wait gives up the mutex, so
  // wait_reached and release can take it meanwhile, and the inner scope drops it before the base
  // class does the listing.
  Result<MessageIdPage> list_message_ids(const std::optional<std::string>& q, const std::optional<std::string>& t,
                                         std::uint32_t n) override {
    {
      std::unique_lock lk(mu_);
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
    }
    return FaultyProvider::list_message_ids(q, t, n);
  }
  // Gives up after 60 seconds and returns false, so a pass that does not get as far as listing
  // fails the test instead of hanging it.
  bool wait_reached() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return reached_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    // Nothing closes the gate again, so listing calls after the first release pass straight
    // through.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false, open_ = false;
};

}  // namespace

// The demo's provider is registered without an account and learns it in its first pass; removing that
// account during the pass waits for it, and the pass, finding its account gone, stops without an error.
TEST(Core, RemovingTheDemoAccountDuringItsFirstPassIsQuiet) {
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  Core core = t.core();
  auto gated = std::make_shared<GatedProvider>(mock::MockProvider::with_sample_mail(20, 42));
  // The same pointer is registered, synced and used for the lock key, so all three speak of one
  // provider.
  std::shared_ptr<Provider> p = gated;
  ctx.edit_providers([&](auto& l) { l.push_back({std::nullopt, p}); });
  // Subscribed before the pass starts, so an error event from any point of it is still in the
  // queue at the end.
  auto rx = ctx.subscribe();
  auto pass = std::async(std::launch::async, [&] { return sync::sync_one(ctx, p, std::nullopt); });
  ASSERT_TRUE(gated->wait_reached());  // the account exists and its mail is being listed
  // The registration began without an account; the pass has filled it in by the time it lists
  // mail. Read earlier, value() would find nothing.
  const auto account = ctx.providers().at(0).account_id.value();

  // The slot is given without an account, as the pass was started, so that this yields the handle
  // of the very lock the pass holds. The use count below depends on it.
  auto first_pass = sync::run_lock(ctx, sync::run_lock_key(sync::Slot{true, std::nullopt}, p));
  auto removal = std::async(std::launch::async, [&] { return core.remove_account(account); });
  EXPECT_TRUE(eventually([&] { return ctx.providers().empty(); }));
  // The pass's lock is held by the pass; its handle is held by the table, the pass, this test and, once it
  // waits for the pass, the removal.
  EXPECT_TRUE(eventually([&] { return first_pass.use_count() == 4; }));
  EXPECT_EQ(removal.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "awaits the pass";
  EXPECT_EQ(core.list_accounts()->size(), 1u);
  // The order matters: the pass can end only once the gate is open, and the removal only once the
  // pass has ended.
  gated->release();
  auto r = pass.get();
  EXPECT_TRUE(r) << r.error().display();
  EXPECT_TRUE(removal.get());
  EXPECT_TRUE(core.list_accounts()->empty());
  // The pass went on after its account was marked for removal, and must not leave sync settings
  // behind for it.
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM settings WHERE key LIKE 'sync.%'"), 0);
  while (auto e = rx.try_recv())
    if (auto* err = std::get_if<CoreEvent::ErrorMessage>(&e->payload)) ADD_FAILURE() << err->message;
  EXPECT_TRUE(ctx.sync.last_error.empty());
}

TEST(Core, FreeSpaceCompactsAndPacks) {
  // An empty database goes through every step too.
  {
    auto t = support::test_ctx();
    auto r = t.core().free_space();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->messages, 0u);
  }
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  Core core = t.core();
  const auto acct = add_account(ctx, "mock", "me@example.com");
  // Recent mail keeps its text; unopened mail from long ago loses it.
  const auto m = ingest(ctx, acct, {{.id = "m1", .thread = "t1", .date = now_ms(), .labels = {"INBOX"}}});
  const auto old = ingest(ctx, acct, {{.id = "m0", .thread = "t0", .date = 1000, .labels = {"INBOX"}}});
  {
    auto db = ctx.write();
    // Stores the HTML as plain text, so that the blob found afterwards shows that free_space did
    // the packing.
    ASSERT_TRUE(db->exec("UPDATE messages SET body_html = '<p>plain stored</p>' WHERE id = ?1", m.message_id));
    // Writes 200 rows of 4000 random bytes, about 800 kB, and drops the table. Its pages stay in
    // the file as free space, which gives the compaction something to reclaim.
    ASSERT_TRUE(db->exec_script("CREATE TABLE junk(x); INSERT INTO junk SELECT randomblob(4000) "
                                "FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                                "SELECT i FROM n); DROP TABLE junk;"));
  }
  ASSERT_GT(core.storage()->free_bytes, 0u);

  auto r = core.free_space();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->free_bytes, 0u);
  EXPECT_EQ(r->messages, 2u);
  EXPECT_EQ(r->messages_with_text, 1u);
  // The message that lost its text is marked as pending again, so its body can be asked for when
  // it is opened.
  EXPECT_EQ(count(ctx, "SELECT body_pending FROM messages WHERE id = " + std::to_string(old.message_id)), 1);
  // The write-ahead log must be emptied too, or the space saved in the database would still be
  // taken up beside it.
  EXPECT_EQ(fs::file_size(t.db_path + "-wal"), 0u);
  EXPECT_EQ(count(ctx, "SELECT count(*) FROM messages WHERE typeof(body_html) = 'blob'"), 1);
  // Packing must not show to readers: the body comes back as the HTML that was stored.
  EXPECT_NE(core.get_message_body(m.message_id, false)->html.find("plain stored"), std::string::npos);
}

TEST(Core, ClearAttachmentsEmptiesTheCache) {
  auto t = support::test_ctx();
  Core core = t.core();
  const auto f1 = cached_file(t, 1);
  const auto f2 = cached_file(t, 2);
  // Two files of three bytes each. Neither account exists in the database, so the size comes from
  // what lies on disk.
  ASSERT_EQ(core.storage()->attachment_bytes, 6u);
  auto r = core.clear_attachments();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->attachment_bytes, 0u);
  EXPECT_FALSE(fs::exists(f1));
  EXPECT_FALSE(fs::exists(f2));
}

TEST(Core, AccountLookupFailureIsADatabaseError) {
  auto t = support::test_ctx();
  const auto acct = add_account(*t.ctx, "mock", "me@example.com");
  // With the table renamed, the account lookup itself fails. That must surface as a database error
  // and not pass for an account that was not found.
  ASSERT_TRUE(t.ctx->write()->exec("ALTER TABLE accounts RENAME TO accounts_gone"));
  auto r = t.core().remove_account(acct);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Db) << r.error().display();
}

// The draft operations reach the compose module with their arguments in place.
TEST(Core, DraftsThroughTheFacade) {
  auto t = support::test_ctx();
  auto core = t.core();
  const auto one = core.record_account("mock", "me@example.com", std::nullopt).value();
  const auto two = core.record_account("mock", "two@example.com", std::nullopt).value();
  DraftInput in;
  in.account_id = two;
  in.subject = "Plan";
  in.attachments = std::vector<AttachmentUpload>{{"a.txt", "text/plain", 0, "eHk="}};
  auto d = core.save_draft(in);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->account_id, two);
  // The upload above declares size 0, yet the draft reports 2: the size is taken from the decoded
  // data, four base64 characters with one pad holding two bytes.
  EXPECT_EQ(d->attachments.at(0).size, 2);
  const std::string path = t.dir->file("notes.txt");
  std::ofstream(path) << "notes";
  // The result names the file attached by this call, not a.txt, which came with the draft.
  EXPECT_EQ(core.attach_file(d->id, path).value().kept_attachments, std::vector<std::string>{"notes.txt"});
  auto moved = core.change_draft_account(d->id, one);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(moved->account_id, one);
  EXPECT_EQ(moved->subject, "Plan");
  EXPECT_EQ(core.get_draft(moved->id).value(), *moved);
  // Changing the account gives the draft a new id and retires the old one, so callers must go on
  // with the id they get back.
  EXPECT_EQ(core.get_draft(d->id).error().display(), "not found: draft " + std::to_string(d->id));
  ASSERT_TRUE(core.delete_draft(moved->id));
  EXPECT_TRUE(core.list_drafts().value().empty());
}

// The background worker runs the sending kinds too: a due send reaches the provider's sent mail, its draft
// is sent and leaves the table.
TEST(Core, TheBackgroundWorkerSendsADueDraft) {
  auto t = support::test_ctx();
  auto core = t.core();
  auto provider = std::make_shared<mock::MockProvider>();
  // The mailbox's own address: sync, running beside the worker, keeps the account signed in.
  const auto one = core.record_account("mock", provider->profile().value().email, std::nullopt).value();
  core.set_provider(one, provider);
  DraftInput in;
  in.to = {{std::nullopt, "ann@example.com"}};
  in.subject = "Now";
  const auto d = core.save_draft(in).value();
  ASSERT_TRUE(core.send(d.id, std::nullopt));
  // Read before the worker starts, while the queued row is known to be there. The id later finds
  // the message in the provider's mail.
  const auto id = t.ctx->read()->query_one<std::string>("SELECT rfc_message_id FROM outbox WHERE kind = 'send'").value();
  ASSERT_TRUE(t.ctx->write()->exec("UPDATE outbox SET not_before = 0 WHERE kind = 'send'"));  // due at once
  // Subscribed before the worker starts, so the Sent event cannot slip by.
  auto rx = core.subscribe();
  ASSERT_TRUE(core.start_background());
  const bool sent = support::eventually([&] {
    // Takes one event per try and drops those that do not match, as sync running alongside may
    // send others.
    auto e = rx.recv_for(std::chrono::seconds(1));
    return e && *e == CoreEvent::send_state(d.id, SendState::Sent);
  });
  // The result is ignored because the row count is checked again below; the wait gives the worker
  // time to delete the draft before shutdown stops it.
  support::eventually([&] { return count(*t.ctx, "SELECT count(*) FROM drafts") == 0; });
  core.shutdown();
  EXPECT_TRUE(sent);
  // Exactly one hit: the message was sent, and not twice.
  EXPECT_EQ(provider->search("rfc822msgid:" + id, 5).value().size(), 1u);
  EXPECT_EQ(count(*t.ctx, "SELECT count(*) FROM drafts"), 0);
}

namespace {
// Relies on Linux, where /proc/self/task has a directory for each thread and comm holds its name,
// cut to 15 characters; a longer name would not match. A thread that ends during the scan leaves
// comm empty and counts as no match.
bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) return true;
  }
  return false;
}
}  // namespace

// Among the background threads, vl-embed embeds the stored mail; shutdown ends it.
TEST(Core, TheBackgroundThreadsEmbedStoredMail) {
  auto t = support::test_ctx();
  auto core = t.core();
  const auto acct = add_account(*t.ctx, "mock", "me@example.com");
  {
    // The scope gives the write handle back before the background threads start and need it.
    auto db = t.ctx->write();
    ASSERT_TRUE(store::ingest::ingest(*db, acct, {"m1", "t1", {"INBOX"}, support::raw_of({.id = "m1"}), 10}));
  }
  ASSERT_TRUE(core.start_background());
  EXPECT_TRUE(eventually([&] { return thread_named("vl-embed"); }));
  // One stored message must give one embedding, filed under the model name of the test embedder.
  EXPECT_TRUE(eventually([&] { return count(*t.ctx, "SELECT count(*) FROM embeddings WHERE model = 'test-384'") == 1; }));
  core.shutdown();
  // Checked once, without polling: shutdown has to return after the thread has ended, not merely
  // ask it to stop.
  EXPECT_FALSE(thread_named("vl-embed"));
}
