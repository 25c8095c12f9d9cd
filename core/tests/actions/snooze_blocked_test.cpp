/*
 * Runs snoozing, waking and sender blocking against the test database and checks the rows, undo
 * tokens and change events they leave. Each test seeds mail with add(), calls an action, then
 * reads the tables back as text with dump() or as one number with count(). Mail that has to come
 * from the server goes through sync_in(), which stocks the recording provider before the sync
 * engine asks it for the messages.
 */
#include <gtest/gtest.h>

#include "actions/actions.h"
#include "actions/blocked.h"
#include "actions/fixture.h"
#include "actions/outbox.h"
#include "actions/recording_provider.h"
#include "actions/snooze.h"
#include "base/clock.h"
#include "sync/engine.h"

using namespace vorlane;

namespace {

class Local : public support::ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    provider = std::make_shared<support::RecordingProvider>();
    ctx().edit_providers([&](auto& list) { list.push_back({account, provider}); });
  }
  // The actions take the local row id, not the provider's thread id. The name is pasted into the
  // SQL as it is, so it must hold no quote.
  std::int64_t thread(const std::string& provider_thread) {
    return count("SELECT id FROM threads WHERE provider_thread_id = '" + provider_thread + "'");
  }
  // Brings the messages in through one sync batch, as the server would list them.
  void sync_in(const std::vector<support::Msg>& msgs) {
    std::vector<sync::engine::Op> ops;
    for (const auto& m : msgs) {
      // The fetch op carries only the id, so the message must be with the provider before apply()
      // runs; get_message() has nothing to give for an unknown id.
      provider->messages[m.id] = RawMessage{m.id, m.thread, m.labels, support::raw_of(m), m.date};
      ops.push_back(sync::engine::Op::fetch(m.id));
    }
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(sync::engine::apply(ctx(), account, ops));
  }
  std::string snoozes() { return dump("SELECT thread_id, until FROM snoozes ORDER BY thread_id"); }
  std::shared_ptr<support::RecordingProvider> provider;
};

TEST_F(Local, SnoozeUnsnoozeAndTheirUndo) {
  add({{.id = "m1", .thread = "t1", .date = 10, .labels = {"INBOX"}}});
  const auto t1 = thread("t1");
  const std::string id = std::to_string(t1);
  const auto later = now_ms() + 3'600'000;

  // The bound is strict: a time equal to the clock read just before the call is refused like one a
  // millisecond older.
  for (auto past : {now_ms(), now_ms() - 1}) {
    auto r = actions::snooze(ctx(), {t1}, past);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid input: snooze time is in the past");
  }
  EXPECT_EQ(actions::snooze(ctx(), {}, later).error().display(), "invalid input: no threads");
  EXPECT_EQ(count("SELECT count(*) FROM undo_log"), 0);

  const auto first = actions::snooze(ctx(), {t1}, later).value();
  EXPECT_EQ(first.description, "Snoozed.");
  EXPECT_EQ(snoozes(), id + "|" + std::to_string(later) + "|\n");
  EXPECT_EQ(count("SELECT in_inbox FROM threads WHERE id = " + id), 0);
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);  // purely local

  auto rx = ctx().subscribe();
  ASSERT_TRUE(actions::snooze(ctx(), {t1}, later));  // the same time: nothing changes
  // The repeat still publishes an event, but with an empty thread list.
  EXPECT_EQ(rx.try_recv(), CoreEvent::threads_changed({}));
  // Snoozing an already snoozed thread replaces its time, and the undo entry has to carry the old
  // one: undoing later + 1 gives later again and does not unsnooze the thread.
  const auto moved = actions::snooze(ctx(), {t1}, later + 1).value();
  ASSERT_TRUE(actions::undo(ctx(), moved.token));
  EXPECT_EQ(snoozes(), id + "|" + std::to_string(later) + "|\n");  // the earlier time is back

  const auto off = actions::unsnooze(ctx(), {t1}).value();
  EXPECT_EQ(off.description, "Unsnoozed.");
  EXPECT_EQ(snoozes(), "");
  EXPECT_EQ(count("SELECT count(*) FROM woken"), 0);  // unsnoozing is not waking
  EXPECT_EQ(count("SELECT in_inbox FROM threads WHERE id = " + id), 1);
  ASSERT_TRUE(actions::undo(ctx(), off.token));
  EXPECT_EQ(snoozes(), id + "|" + std::to_string(later) + "|\n");
}

TEST_F(Local, DueSnoozesWakeOnceNewestFirst) {
  add({{.id = "m1", .thread = "t1", .date = 10, .labels = {"INBOX"}},
       {.id = "m2", .thread = "t2", .date = 20, .labels = {"INBOX"}}});
  const auto t1 = thread("t1"), t2 = thread("t2");
  // All times hang on this one reading, and the wake calls take their clock as an argument, so
  // nothing has to sleep. t1 is due at now + 1000: a pass at now + 999 wakes nothing, one at now +
  // 1000 does.
  const auto now = now_ms();
  ASSERT_TRUE(actions::snooze(ctx(), {t1}, now + 1000));
  ASSERT_TRUE(actions::snooze(ctx(), {t2}, now + 2000));
  auto rx = ctx().subscribe();
  EXPECT_EQ(actions::wake_due_snoozes(ctx(), now + 999).value(), std::vector<std::int64_t>{});
  EXPECT_EQ(actions::wake_due_snoozes(ctx(), now + 1000).value(), std::vector<std::int64_t>{t1});
  EXPECT_EQ(rx.try_recv(), CoreEvent::threads_changed({t1}));
  EXPECT_EQ(rx.try_recv(), std::nullopt);  // nothing was due the first time
  EXPECT_EQ(actions::wake_due_snoozes(ctx(), now + 2500).value(), std::vector<std::int64_t>{t2});
  using Woken = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // The waking time kept is that of the pass, not of the snooze: t2 was due at now + 2000 but the
  // pass ran at now + 2500.
  EXPECT_EQ(actions::woken_threads(ctx()).value(), (Woken{{t2, now + 2500}, {t1, now + 1000}}));
  // A woken thread sorts by its waking, and a second wake finds nothing to do.
  EXPECT_EQ(count("SELECT last_date FROM threads WHERE id = " + std::to_string(t1)), now + 1000);
  EXPECT_FALSE(actions::wake_thread(*ctx().write(), t1, now + 3000).value());
  EXPECT_EQ(actions::woken_threads(ctx()).value().size(), 2u);
}

TEST_F(Local, NewInboxMailFromSyncEndsASnooze) {
  add({{.id = "m1", .thread = "t1", .date = 10, .labels = {"INBOX"}},
       {.id = "m2", .thread = "t2", .date = 20, .labels = {"INBOX"}}});
  const auto t1 = thread("t1"), t2 = thread("t2");
  const auto later = now_ms() + 3'600'000;
  ASSERT_TRUE(actions::snooze(ctx(), {t1, t2}, later));
  // t1 gets new inbox mail; t2 only the user's own reply, which is no reason to wake it.
  sync_in({{.id = "m3", .thread = "t1", .date = 30, .labels = {"INBOX", "UNREAD"}},
           {.id = "m4", .thread = "t2", .date = 40, .labels = {"SENT"}, .from = "Me <me@example.com>"}});
  EXPECT_EQ(snoozes(), std::to_string(t2) + "|" + std::to_string(later) + "|\n");
  const auto woken = actions::woken_threads(ctx()).value();
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0].first, t1);
  EXPECT_EQ(count("SELECT in_inbox FROM threads WHERE id = " + std::to_string(t1)), 1);
}

TEST_F(Local, BlocksMatchTheAddressOrTheExactDomain) {
  add({{.id = "m1", .thread = "t1", .date = 10, .labels = {"INBOX"}, .from = "Ann <Ann@Shop.com>"},
       {.id = "m2", .thread = "t2", .date = 20, .labels = {"INBOX"}, .from = "x@mail.shop.com"},
       {.id = "m3", .thread = "t3", .date = 30, .labels = {"INBOX"}, .from = "y@abc.com"},
       {.id = "m4", .thread = "t4", .date = 40, .labels = {"INBOX"}, .from = "z@a_c.com"},
       {.id = "m5", .thread = "t5", .date = 50, .labels = {"TRASH"}, .from = "old@shop.com"}});
  const std::string before = labels();
  struct Case {
    const char* sender;
    const char* stored;
    std::string trashed;  // provider ids now in the trash and out of the inbox
  } cases[] = {
      {"  ANN@shop.com ", "ann@shop.com", "m1"},
      {"@shop.com", "@shop.com", "m1"},  // not the subdomain; m5 was in the trash already
      {"@mail.shop.com", "@mail.shop.com", "m2"},
      {"@a_c.com", "@a_c.com", "m4"},  // "_" and "%" are no wildcards
      {"@%.com", "@%.com", ""},
      {"nobody@nowhere.org", "nobody@nowhere.org", ""},
  };
  // Each case blocks, checks and undoes, so the next starts from the same labels and an empty
  // block list. Read as a LIKE pattern, "@a_c.com" would also catch m3 from abc.com.
  for (const auto& c : cases) {
    auto rx = ctx().subscribe();
    const auto token = actions::block_sender(ctx(), c.sender).value();
    EXPECT_EQ(token.description, "Blocked.");
    EXPECT_EQ(dump("SELECT sender FROM blocked_senders"), std::string(c.stored) + "|\n") << c.sender;
    std::string trashed;
    for (const char* m : {"m1", "m2", "m3", "m4"}) {
      // TRASH must be the sole label for this text to match, so a message that kept INBOX beside
      // it would not count.
      if (labels().find(std::string(m) + "|TRASH|") != std::string::npos) trashed += m;
    }
    EXPECT_EQ(trashed, c.trashed) << c.sender;
    auto e = rx.try_recv();
    ASSERT_TRUE(e && e->get<CoreEvent::ThreadsChanged>());
    // Each id is two characters long and each thread holds one message, so half the length is the
    // number of threads: "m1" gives 1 and "" gives 0. A block that matches nothing still publishes
    // its event.
    EXPECT_EQ(e->get<CoreEvent::ThreadsChanged>()->thread_ids.size(), c.trashed.size() / 2) << c.sender;
    ASSERT_TRUE(actions::undo(ctx(), token.token));
    EXPECT_EQ(labels(), before) << c.sender;
    EXPECT_EQ(count("SELECT count(*) FROM blocked_senders"), 0);
  }
}

TEST_F(Local, BadSendersRefusedAsGiven) {
  // Outer spaces are trimmed from a good sender, yet the error quotes the input untouched. The
  // inner spaces tried are a plain one, a tab and the em space U+2003.
  for (const char* bad : {"shop.com", "ann@", " ann@ ", "@", "a b@c.d", "a\tb@c.d", "ann@shop.com\u2003x"}) {
    auto r = actions::block_sender(ctx(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), std::string("invalid input: bad sender ") + bad);
  }
  EXPECT_EQ(count("SELECT count(*) FROM blocked_senders") + count("SELECT count(*) FROM undo_log"), 0);
}

TEST_F(Local, NewMailFromABlockedSenderArrivesTrashed) {
  // Blocked before there is any mail, so the outbox row checked below comes from the arrival
  // alone. notspam.example ends in the same letters but is another domain.
  ASSERT_TRUE(actions::block_sender(ctx(), "@spam.example"));
  sync_in({{.id = "m1", .thread = "t1", .date = 10, .labels = {"INBOX", "UNREAD"}, .from = "X <x@Spam.Example>"},
           {.id = "m2", .thread = "t2", .date = 20, .labels = {"INBOX"}, .from = "x@notspam.example"}});
  EXPECT_EQ(labels(), "m1|TRASH,UNREAD|\nm2|INBOX|\n");
  // One modify row waits for the server with two ops for m1: add TRASH, then remove INBOX. The row
  // ids are read from the database because the payload carries them next to the provider's ids.
  EXPECT_EQ(dump("SELECT kind, op_key, state, payload FROM outbox"),
            "modify|thread:" + std::to_string(thread("t1")) + "|pending|{\"ops\":[{\"m\":" +
                std::to_string(count("SELECT id FROM messages WHERE provider_message_id = 'm1'")) +
                ",\"p\":\"m1\",\"t\":" + std::to_string(thread("t1")) + ",\"l\":\"TRASH\",\"a\":true},{\"m\":" +
                std::to_string(count("SELECT id FROM messages WHERE provider_message_id = 'm1'")) +
                ",\"p\":\"m1\",\"t\":" + std::to_string(thread("t1")) + ",\"l\":\"INBOX\",\"a\":false}]}|\n");
  EXPECT_EQ(count("SELECT count(*) FROM threads WHERE in_inbox = 1"), 1);
}

}  // namespace
