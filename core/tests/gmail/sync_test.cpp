// The Gmail client under the sync engine, against the fake Google server.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.h"
#include "fixture.h"
#include "store/accounts.h"
#include "store/mail.h"
#include "support/mail_store.h"
#include "support/test_ctx.h"
#include "sync/sync.h"

namespace vorlane::gmail {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;

// Takes what the receiver holds now, without waiting, and keeps the phases in order. Other events
// are thrown away, so a second call on the same receiver reports only what came after the first.
std::vector<std::string> phases(Receiver<CoreEvent>& rx) {
  std::vector<std::string> out;
  while (auto e = rx.try_recv())
    if (auto* p = std::get_if<CoreEvent::SyncProgress>(&e->payload)) out.push_back(p->phase);
  return out;
}

std::size_t history_requests(const support::FakeGoogle& g) {
  const auto reqs = g.requests();
  return std::ranges::count_if(reqs, [](const auto& r) { return r.path.starts_with("history?"); });
}

TEST(GmailSync, AnExpiredHistoryCursorReconcilesOnceToTheServersMailbox) {
  Fixture f;
  auto t = support::test_ctx();
  Ctx& ctx = *t.ctx;
  // One day in milliseconds, 86,400,000, to match `now_ms`.
  const std::int64_t day = 24 * 3600 * 1000;
  for (const char* id : {"a", "b", "c"})
    f.google.add_message({.id = id, .thread_id = std::string("t") + id, .labels = {"INBOX", "UNREAD"},
                          .raw = support::raw_of({.id = id, .thread = id}), .internal_date = now_ms() - 2 * day});
  std::shared_ptr<Provider> p = f.client;
  ctx.edit_providers([&](auto& l) { l.push_back({std::nullopt, p}); });
  // Syncs until a pass reports nothing more to do. The limit of ten keeps a sync that never
  // settles from hanging the test; the "idle" check below then fails instead.
  for (int pass = 0; pass < 10 && sync::sync_one(ctx, p, 4).value(); ++pass) {
  }
  // The provider was registered without an account id, so the id can be read only after the first
  // sync has filled it in.
  const auto account = ctx.providers()[0].account_id.value();
  ASSERT_EQ(store::sync_cursor(*ctx.read(), account)->state, "idle");

  // The history from the stored cursor is no longer kept; meanwhile on the server one message is deleted,
  // one relabelled and one new.
  ASSERT_EQ(store::sync_cursor(*ctx.read(), account)->history_id, std::to_string(f.google.history_id()));
  // The stored cursor equals the server's current history id, so the limit has to lie one above it
  // for that cursor to count as too old.
  f.google.forget_history_before(f.google.history_id() + 1);
  f.google.remove_message("a");
  ASSERT_TRUE(f.client->modify_labels({"b"}, {"Label_1"}, {"UNREAD"}));
  f.google.add_message({.id = "d", .thread_id = "td", .labels = {"INBOX"}, .raw = support::raw_of({.id = "d"}),
                        .internal_date = now_ms() - day});
  // Done after the changes above, which send requests of their own, so that the counts below cover
  // the next pass alone.
  f.google.clear_requests();
  auto rx = ctx.subscribe();
  ASSERT_TRUE(sync::sync_one(ctx, p, 4).has_value());

  const auto ph = phases(rx);
  EXPECT_EQ(std::ranges::count(ph, "reconcile"), 1);
  // The one request is the attempt with the expired cursor; reconciling does not ask for history
  // again.
  EXPECT_EQ(history_requests(f.google), 1u);
  const auto cursor = store::sync_cursor(*ctx.read(), account).value();
  EXPECT_EQ(cursor.state, "idle");
  EXPECT_EQ(cursor.history_id, std::to_string(f.google.history_id()));
  auto stored = store::provider_message_ids_since(*ctx.read(), account, 0).value();
  std::ranges::sort(stored);
  EXPECT_EQ(stored, (std::vector<std::string>{"b", "c", "d"}));
  for (const char* id : {"b", "c", "d"}) {
    // The first `value()` demands that the lookup worked, the second that the message exists.
    const auto local = store::find_message(*ctx.read(), account, id).value().value();
    const auto server = f.google.message(id)->labels;
    // Compared as sets, because the order of the labels carries no meaning.
    EXPECT_EQ(store::message_labels(*ctx.read(), local.id).value(), std::set<std::string>(server.begin(), server.end()))
        << id;
  }

  // The reconciled cursor is good: the next pass reads history again, without another reconcile.
  f.google.clear_requests();
  ASSERT_TRUE(sync::sync_one(ctx, p, 4).has_value());
  // The first `phases` call emptied `rx`, so the earlier reconcile is not counted again.
  EXPECT_EQ(std::ranges::count(phases(rx), "reconcile"), 0);
  EXPECT_EQ(history_requests(f.google), 1u);
}

}  // namespace
}  // namespace vorlane::gmail
