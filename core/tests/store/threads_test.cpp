/*
 * Checks that thread rows, their view keys and the counts per view stay in step with the messages
 * they are derived from. Messages go in through MailStore::add; the tests then change tables with
 * plain SQL, run a refresh, and read rows, pages and counts back. Paging is tested on the same
 * store, with ids and dates chosen so that two threads tie on date.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/threads.h"
#include "support/mail_store.h"

using namespace vorlane;
using support::MailStore;
using support::Msg;

namespace {

// The keys are stored in one text column, separated by spaces, so a comparison with the whole
// string also checks their order.
std::string keys_of(MailStore& s, std::int64_t thread) {
  return s.conn.query_one<std::string>("SELECT view_keys FROM threads WHERE id = ?1", thread).value();
}

}  // namespace

TEST(ViewKeys, FollowTheInboxTheSnoozeAndTheLabels) {
  using Labels = std::set<std::string, std::less<>>;
  using Keys = std::vector<std::string>;
  struct Case {
    const char* name;
    Labels labels;
    // any_kept is false when every message of the thread is binned; it then holds back the snoozed
    // key although snoozed is true.
    bool snoozed, any_kept;
    Keys want;
  } cases[] = {
      {"inbox: its split, then the labels in byte order, UNREAD left out",
       {"UNREAD", "Label_2", "INBOX", "IMPORTANT"}, false, true,
       {"inbox", "split:news", "label:IMPORTANT", "label:Label_2"}},
      {"snoozed inbox: out of the inbox, in snoozed", {"INBOX", "STARRED"}, true, true, {"snoozed", "label:STARRED"}},
      {"snoozed, all binned: not in snoozed", {"TRASH"}, true, false, {"label:TRASH"}},
      {"archived", {"SENT"}, false, true, {"label:SENT"}},
      {"no labels", {}, false, true, {}},
  };
  // The split "news" is passed in every case but shows up only beside the inbox key, so the other
  // cases also prove that it stays out.
  for (const auto& c : cases) EXPECT_EQ(store::view_keys(c.labels, c.snoozed, c.any_kept, "news"), c.want) << c.name;
}

// Each case gets a store of its own, ingests its messages, optionally changes rows by SQL, and
// compares the derived key string and row. All messages of a case share the thread "t".
TEST(RefreshThread, DerivesRowAndKeysFromMessages) {
  struct Case {
    const char* name;
    std::vector<Msg> msgs;
    // May be null. It runs after the messages are in, because its SQL needs the rows and the local
    // thread id to exist.
    std::function<void(MailStore&, std::int64_t thread)> setup;
    std::string keys;
    std::function<void(const ThreadRow&)> check;
  };
  const std::vector<Case> cases = {
      {"all trash",
       {{.id = "a", .thread = "t", .date = 1, .labels = {"INBOX", "STARRED", "TRASH", "Label_1"}},
        {.id = "b", .thread = "t", .date = 2, .labels = {"TRASH", "INBOX"}}},
       nullptr,
       "label:TRASH",
       [](const ThreadRow& t) {
         // Message a still carries INBOX, STARRED and Label_1, but a message in the trash adds
         // nothing to the thread except label:TRASH.
         EXPECT_FALSE(t.in_inbox);
         EXPECT_FALSE(t.starred);
       }},
      {"one message in trash keeps the other in the inbox",
       {{.id = "a", .thread = "t", .date = 1, .labels = {"INBOX"}},
        {.id = "b", .thread = "t", .date = 2, .labels = {"INBOX", "TRASH"}}},
       [](MailStore& s, std::int64_t) {
         // Both messages get a split, and the newer one, b, is in the trash. The thread must take
         // "receipts" from a, the only message still in the inbox.
         ASSERT_TRUE(s.conn.exec("UPDATE messages SET split_id = 'receipts' WHERE provider_message_id = 'a'"));
         ASSERT_TRUE(s.conn.exec("UPDATE messages SET split_id = 'other' WHERE provider_message_id = 'b'"));
       },
       "inbox split:receipts label:TRASH",
       [](const ThreadRow& t) { EXPECT_EQ(t.split_id, "receipts"); }},
      {"snoozed inbox thread",
       {{.id = "a", .thread = "t", .date = 1, .labels = {"INBOX", "UNREAD", "Label_9", "IMPORTANT"}}},
       [](MailStore& s, std::int64_t t) {
         // The snooze ends at 500. While its row exists the thread has the snoozed key in place of
         // both the inbox and the split key.
         ASSERT_TRUE(s.conn.exec("INSERT INTO snoozes (thread_id, until, created_at) VALUES (?1, 500, 0)", t));
       },
       "snoozed label:IMPORTANT label:Label_9",
       [](const ThreadRow& t) {
         EXPECT_FALSE(t.in_inbox);
         EXPECT_EQ(t.snoozed_until, 500);
         EXPECT_TRUE(t.unread);
       }},
      {"snoozed thread wholly in spam has no snoozed key",
       {{.id = "a", .thread = "t", .date = 1, .labels = {"SPAM", "INBOX"}}},
       [](MailStore& s, std::int64_t t) {
         ASSERT_TRUE(s.conn.exec("INSERT INTO snoozes (thread_id, until, created_at) VALUES (?1, 500, 0)", t));
       },
       "label:SPAM",
       nullptr},
      {"split taken from an older inbox message; none gives people",
       {{.id = "a", .thread = "t", .date = 1, .labels = {"INBOX"}},
        {.id = "b", .thread = "t", .date = 2, .labels = {"INBOX"}}},
       [](MailStore& s, std::int64_t) {
         // Only the older message a gets a split here, so the newer b, which has none, must not
         // hide it.
         ASSERT_TRUE(s.conn.exec("UPDATE messages SET split_id = 'receipts' WHERE provider_message_id = 'a'"));
       },
       "inbox split:receipts",
       nullptr},
      {"woken thread sorts at its wake time",
       {{.id = "a", .thread = "t", .date = 100, .labels = {"INBOX"}}},
       [](MailStore& s, std::int64_t t) {
         // The wake time 900 is later than the message date 100, so it becomes the thread's
         // last_date and lifts the thread in the list.
         ASSERT_TRUE(s.conn.exec("INSERT INTO woken (thread_id, woken_at) VALUES (?1, 900)", t));
       },
       "inbox split:people",
       [](const ThreadRow& t) { EXPECT_EQ(t.last_date, 900); }},
      {"subject from the oldest non-empty subject; empty sender name shows the address",
       {{.id = "a", .thread = "t", .date = 1, .labels = {}, .subject = ""},
        {.id = "b", .thread = "t", .date = 2, .labels = {}, .subject = ""},
        {.id = "c", .thread = "t", .date = 3, .labels = {}, .subject = "Third"},
        {.id = "d", .thread = "t", .date = 4, .labels = {"SENT"}, .subject = "Re: Third", .from = "bob@example.com"}},
       nullptr,
       "label:SENT",
       [](const ThreadRow& t) {
         // Subject and sender come from opposite ends: a and b have empty subjects, so c gives
         // "Third", while the sender is that of d, the newest message.
         EXPECT_EQ(t.subject, "Third");
         EXPECT_EQ(t.sender_name, "bob@example.com");
         EXPECT_EQ(t.sender_email, "bob@example.com");
         EXPECT_EQ(t.message_count, 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailStore s;
    std::int64_t thread = 0;
    for (const auto& m : c.msgs) thread = s.add(m).thread_id;
    if (c.setup) {
      s.write([&] { c.setup(s, thread); });
      // Plain SQL leaves the thread row as it was, so the row and its keys must be derived again
      // before they are compared.
      s.refresh(thread);
    }
    EXPECT_EQ(keys_of(s, thread), c.keys);
    auto row = store::get_thread_row(s.conn, thread);
    ASSERT_TRUE(row);
    if (c.check) c.check(*row);
    s.expect_counts_consistent();
  }
}

TEST(RefreshThread, CountersFollowAnySequenceOfIngestsAndDeletes) {
  MailStore s;
  std::vector<std::int64_t> threads;
  // The twelve messages fall into five threads by i % 5, so t0 holds m0, m5 and m10, and t4 holds
  // m4 and m9. Odd ones are unread, and every third one has a user label.
  for (int i = 0; i < 12; ++i) {
    std::vector<std::string> labels = {"INBOX"};
    if (i % 2) labels.push_back("UNREAD");
    if (i % 3 == 0) labels.push_back("Label_" + std::to_string(i % 4));
    threads.push_back(s.add({.id = "m" + std::to_string(i), .thread = "t" + std::to_string(i % 5),
                             .date = 100 + i, .labels = labels})
                          .thread_id);
  }
  s.expect_counts_consistent();
  // Relabel, read, move a message to another thread, delete messages until threads vanish.
  s.add({.id = "m3", .thread = "t1", .date = 5, .labels = {"TRASH"}});
  // m1 came in with UNREAD; ingesting the same id again without it marks the message as read.
  s.add({.id = "m1", .thread = "t1", .date = 101, .labels = {"INBOX"}});
  s.expect_counts_consistent();
  // The first three are all of t0, so its last delete removes the thread, while deleting m4 leaves
  // m9 behind in t4.
  for (const char* id : {"m0", "m5", "m10", "m4"}) {
    s.write([&] {
      // The thread id must be read before the delete, since the message row is the link to it.
      auto t = s.conn.query_one<std::int64_t>("SELECT thread_id FROM messages WHERE provider_message_id = ?1", id);
      ASSERT_TRUE(t);
      ASSERT_TRUE(s.conn.exec("DELETE FROM messages WHERE provider_message_id = ?1", id));
      ASSERT_TRUE(store::refresh_thread(s.conn, *t));
    });
    s.expect_counts_consistent();
  }
  // The left side is the count the store reports for the view, the right side a fresh count over
  // the rows; they must agree after all the changes.
  EXPECT_EQ(store::thread_count_in(s.conn, "inbox", std::nullopt)->total,
            s.conn.query_one<std::int64_t>("SELECT count(*) FROM threads WHERE in_inbox = 1").value());
}

TEST(RefreshThread, DeletedLastMessageRemovesThreadAndLowersCounts) {
  MailStore s;
  auto a = s.add({.id = "a", .thread = "t", .date = 1, .labels = {"INBOX", "UNREAD"}});
  s.add({.id = "b", .thread = "u", .date = 2, .labels = {"INBOX"}});
  // Gives the thread a dependent row, which has to go when the thread goes.
  ASSERT_TRUE(s.conn.exec("INSERT INTO snoozes (thread_id, until, created_at) VALUES (?1, 5, 0)", a.thread_id));
  s.write([&] {
    ASSERT_TRUE(s.conn.exec("DELETE FROM messages WHERE id = ?1", a.message_id));
    // False means that no thread is left under this id. An id that never existed, such as 9999,
    // gives the same answer and no error.
    EXPECT_FALSE(store::refresh_thread(s.conn, a.thread_id).value());
    EXPECT_FALSE(store::refresh_thread(s.conn, 9999).value());
  });
  EXPECT_EQ(s.conn.query_one<std::int64_t>("SELECT count(*) FROM threads").value(), 1);
  EXPECT_EQ(s.conn.query_one<std::int64_t>("SELECT count(*) FROM snoozes").value(), 0);
  auto inbox = store::thread_count_in(s.conn, "inbox", std::nullopt).value();
  EXPECT_EQ(inbox.total, 1);
  EXPECT_EQ(inbox.unread, 0);
  // A key that no thread has counts as 0 and is not an error.
  EXPECT_EQ(store::thread_count_in(s.conn, "label:NEVER", std::nullopt)->total, 0);
  s.expect_counts_consistent();
}

TEST(ListThreads, KeysetPagingNewestFirst) {
  MailStore s;
  // Local thread ids follow creation order, so create them to get ids 1..9 and keep 5, 7, 9.
  std::map<std::int64_t, std::int64_t> date_of = {{5, 30}, {9, 20}, {7, 20}};
  // The six other threads are only in SENT; they use up the ids between and must not appear in the
  // inbox pages.
  for (std::int64_t i = 1; i <= 9; ++i) {
    auto labels = date_of.contains(i) ? std::vector<std::string>{"INBOX"} : std::vector<std::string>{"SENT"};
    auto r = s.add({.id = "m" + std::to_string(i), .thread = "t" + std::to_string(i),
                    .date = date_of.contains(i) ? date_of[i] : 1, .labels = labels});
    ASSERT_EQ(r.thread_id, i);
  }
  // The order is date, then id, both descending: (30, 5), (20, 9), (20, 7). A limit of 2 therefore
  // cuts between the two threads of equal date.
  auto p1 = store::list_threads_in(s.conn, "inbox", std::nullopt, std::nullopt, 2).value();
  ASSERT_EQ(p1.items.size(), 2u);
  EXPECT_EQ(p1.items[0].id, 5);
  EXPECT_EQ(p1.items[1].id, 9);
  ASSERT_TRUE(p1.next_cursor);
  // The cursor is the date and id of the last row handed out. With the date alone, the next page
  // would either repeat thread 9 or skip thread 7.
  EXPECT_EQ(*p1.next_cursor, (Cursor{20, 9}));
  auto p2 = store::list_threads_in(s.conn, "inbox", std::nullopt, p1.next_cursor, 2).value();
  ASSERT_EQ(p2.items.size(), 1u);
  EXPECT_EQ(p2.items[0].id, 7);
  EXPECT_FALSE(p2.next_cursor);
  // A limit of 0 gives an empty page without a cursor, although threads exist.
  auto none = store::list_threads_in(s.conn, "inbox", std::nullopt, std::nullopt, 0).value();
  EXPECT_TRUE(none.items.empty());
  EXPECT_FALSE(none.next_cursor);

  auto other = store::upsert_account(s.conn, "mock", "two@example.com", std::nullopt).value();
  s.add({.id = "x", .thread = "tx", .date = 40, .labels = {"INBOX", "UNREAD"}}, other);
  auto only_other = store::list_threads_in(s.conn, "inbox", other, std::nullopt, 10).value();
  ASSERT_EQ(only_other.items.size(), 1u);
  EXPECT_EQ(only_other.items[0].account_id, other);
  auto c = store::thread_count_in(s.conn, "inbox", other).value();
  EXPECT_EQ(c.total, 1);
  EXPECT_EQ(c.unread, 1);
  // Without an account the counts of all accounts are added up: three threads of the first and one
  // of the second.
  EXPECT_EQ(store::thread_count_in(s.conn, "inbox", std::nullopt)->total, 4);
  EXPECT_EQ(store::get_thread_row(s.conn, 12345).error().display(), "not found: thread 12345");
}
