/*
 * Runs account deletion, HTML packing and re-indexing of stored mail against real SQLite
 * databases, then checks the outcome with plain SQL as well as through the store's own calls. The
 * three jobs work in steps or passes, and a result of 0 means nothing was left to do, so the tests
 * repeat a call to prove that it settles. Packing and indexing receive a callable that hands out a
 * locked connection, so the tests let go of their own guard before starting them.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/locked.h"
#include "sqlite3.h"
#include "store/housekeeping.h"
#include "store/pack.h"
#include "store/schema.h"
#include "support/temp_dir.h"
#include "support/mail_store.h"

using namespace vorlane;

// Every message gets a thread of its own, so 450 messages are 450 threads and the step results
// come out the same whichever of the two is counted.
TEST(DeleteAccount, StepsOf200LeaveOtherAccountsUntouched) {
  support::MailStore s;
  auto other = store::upsert_account(s.conn, "mock", "other@example.com", std::nullopt).value();
  s.write([&] {
    for (int i = 0; i < 450; ++i) {
      RawMessage m{"m" + std::to_string(i), "t" + std::to_string(i), {"INBOX", "UNREAD"},
                   support::raw_of({.id = "m" + std::to_string(i)}), i};
      // A failed ASSERT inside a lambda returns from the lambda alone; the test body carries on
      // after the write.
      ASSERT_TRUE(store::ingest::ingest(s.conn, s.account, m));
    }
    ASSERT_TRUE(store::ingest::ingest(s.conn, other, RawMessage{"o", "ot", {"INBOX"}, support::raw_of({.id = "o"}), 1}));
    for (auto acct : {s.account, other}) {
      ASSERT_TRUE(store::set_setting(s.conn, "sync.recheck." + std::to_string(acct), 1));
      ASSERT_TRUE(s.conn.exec("INSERT INTO labels (account_id, id, name, kind) VALUES (?1, 'L', 'L', 'user')", acct));
    }
  });
  std::vector<std::int64_t> steps;
  for (;;) {
    // Starts at -1 so that a count never assigned cannot pass for the 0 that ends the loop.
    std::int64_t n = -1;
    s.write([&] { n = store::delete_account_step(s.conn, s.account, 200).value(); });
    steps.push_back(n);
    if (n == 0) break;
  }
  // 450 in steps of 200 gives 200, 200 and 50. The last call finds no thread left and returns 0,
  // and by then the account row is gone too.
  EXPECT_EQ(steps, (std::vector<std::int64_t>{200, 200, 50, 0}));
  for (const char* table : {"accounts", "labels", "threads", "messages"}) {
    // A table name cannot be a bound parameter, so it is joined into the SQL. The accounts table
    // is matched on its own id, the others on account_id.
    auto n = s.conn.query_one<std::int64_t>(std::string("SELECT count(*) FROM ") + table + " WHERE " +
                                            (std::string(table) == "accounts" ? "id" : "account_id") + " = ?1",
                                            s.account);
    EXPECT_EQ(n.value(), 0) << table;
  }
  // The account id is only text inside this key, so no foreign key could cascade to it; the
  // deletion has to remove the setting itself.
  EXPECT_FALSE(store::get_setting(s.conn, "sync.recheck." + std::to_string(s.account)).value());
  EXPECT_TRUE(store::get_setting(s.conn, "sync.recheck." + std::to_string(other)).value());
  // What remains is the other account's thread "ot", whose message has no UNREAD label, hence 1
  // and 0.
  auto inbox = store::thread_count_in(s.conn, "inbox", std::nullopt).value();
  EXPECT_EQ(inbox.total, 1);
  EXPECT_EQ(inbox.unread, 0);
  s.expect_counts_consistent();
  // An id without an account gives 0 as well, the same answer as a finished deletion, so calling
  // once too often does no harm.
  s.write([&] { EXPECT_EQ(store::delete_account_step(s.conn, 999, 200).value(), 0); });

  // A step size below 1 still takes threads out of their views one by one before the account goes.
  s.write([&] { EXPECT_EQ(store::delete_account_step(s.conn, other, 0).value(), 1); });
  s.write([&] { EXPECT_EQ(store::delete_account_step(s.conn, other, 0).value(), 0); });
  EXPECT_EQ(store::thread_count_in(s.conn, "inbox", std::nullopt)->total, 0);
  s.expect_counts_consistent();
}

TEST(Housekeeping, PacksTextBodiesInBatchesAndReportsStorage) {
  support::MailStore s;
  Mutex write_mu;
  // The lock lasts as long as the returned guard. The block below therefore ends before
  // pack_stored_html asks for the same mutex.
  auto take_writer = [&] { return Locked<store::Conn>(write_mu, &s.conn); };
  {
    auto db = take_writer();
    auto st = store::storage(*db).value();
    EXPECT_GT(st.db_bytes, 0u);
    EXPECT_EQ(st.messages, 0u);
    EXPECT_EQ(st.text_bytes, 0u);
    EXPECT_EQ(st.attachment_bytes, 0u);
    auto acct = store::upsert_account(*db, "mock", "me@example.com", std::nullopt).value();
    auto tx = db->transaction().value();
    for (int i = 0; i < 452; ++i) {
      auto r = store::ingest::ingest(*db, acct, RawMessage{"m" + std::to_string(i), "t", {}, "Subject: x\r\n\r\nhi", 1});
      ASSERT_TRUE(r);
      // The first text body holds a byte that is not UTF-8; it reads repaired before and after packing.
      const std::string html = i == 0 ? "<p>caf\xe9</p>" : "<p>hi</p>";
      if (i < 450) {
        // Writing the column directly stores the HTML as text, the form the packing pass looks
        // for. SQLite does not check the bytes for UTF-8. The last two messages, i = 450 and 451,
        // keep no HTML.
        ASSERT_TRUE(db->exec("UPDATE messages SET body_html = ?2 WHERE id = ?1", r->message_id, html));
      }
    }
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(store::pack_stored_html(take_writer).value(), 450u);
  // Bodies already packed are not counted again, so the pass can be repeated.
  EXPECT_EQ(store::pack_stored_html(take_writer).value(), 0u);
  auto db = take_writer();
  EXPECT_EQ(db->query_one<std::int64_t>("SELECT count(*) FROM messages WHERE typeof(body_html) = 'blob'").value(), 450);
  // Ids start at 1 in a new store: message 1 is i = 0, with its stray byte read as U+FFFD, and
  // message 452 is i = 451, which has no HTML.
  EXPECT_EQ(store::message_content(*db, 1)->body_html, "<p>caf\xef\xbf\xbd</p>");
  EXPECT_EQ(store::message_content(*db, 2)->body_html, "<p>hi</p>");
  EXPECT_FALSE(store::message_content(*db, 452)->body_html);
  auto st = store::storage(*db).value();
  EXPECT_EQ(st.messages, 452u);
  EXPECT_GT(st.index_bytes, 0u);
}

// A store written before visible text was indexed opens at once; the background pass then indexes the lines
// only its HTML alternatives have, names the messages whose text is only in the raw message, and leaves the
// bodies as they were.
TEST(Housekeeping, IndexesStoredMailAgainForVisibleText) {
  support::TempDir dir;
  const auto path = dir.file("v8.sqlite");
  {
    auto old = store::Conn::open_raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
    ASSERT_TRUE(store::migrate_to(old, 8));
    ASSERT_TRUE(old.exec_script(
        "INSERT INTO accounts(id, provider, email, created_at) VALUES (1, 'gmail', 'me@x.test', 0);"
        "INSERT INTO threads(id, account_id, provider_thread_id) VALUES (1, 1, 't');"));
    auto add = [&](const char* pid, const char* body, std::optional<std::string> html, int calendar, int pending) {
      // The rows get ids 1 to 4 in the order added, which the ordered column checks further down
      // rely on.
      ASSERT_TRUE(old.exec("INSERT INTO messages(account_id, provider_message_id, thread_id, body_text, body_html, "
                           "has_calendar, body_pending, internal_date) VALUES (1, ?1, 1, ?2, ?3, ?4, ?5, 1)",
                           pid, body, html ? std::optional(store::pack_html(*html)) : std::nullopt, calendar, pending));
    };
    add("footer", "Please see below.", "<p>Please see below.</p><p>Zanzibar Press</p>", 0, 0);
    add("same", "Hello there", "<p>Hello there</p>", 0, 0);
    add("invite", "You are invited", std::nullopt, 1, 0);
    add("pending", "", "<p>Quokka</p>", 0, 1);
  }
  store::Conn c = store::open(path).value();
  Mutex mu;
  auto take = [&] { return Locked<store::Conn>(mu, &c); };
  auto hits = [&](const char* q) {
    // The rowid in the index is the message id, which lets hits be named by provider id.
    return c.query<std::string>(
                "SELECT provider_message_id FROM messages WHERE id IN "
                "(SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1) ORDER BY id",
                q)
        .value();
  };
  EXPECT_TRUE(hits("zanzibar").empty());

  const auto pass = store::index_search_text(take, take).value();
  // Only "footer" has an HTML line its text lacks. "same" adds nothing, and "pending" is passed
  // over while its body is still awaited.
  EXPECT_EQ(pass.indexed, 1u);
  // Keyed by account id: "invite" has a calendar part and no HTML to take text from.
  EXPECT_EQ(pass.refetch, (std::map<std::int64_t, std::vector<std::string>>{{1, {"invite"}}}));
  EXPECT_EQ(hits("zanzibar"), std::vector<std::string>{"footer"});
  EXPECT_EQ(hits("please"), std::vector<std::string>{"footer"});
  EXPECT_TRUE(hits("quokka").empty());
  EXPECT_EQ(c.query<std::string>("SELECT body_text FROM messages ORDER BY id").value(),
            (std::vector<std::string>{"Please see below.", "Hello there", "You are invited", ""}));
  // Just the extra line is kept here, not the whole visible text; messages without one hold an
  // empty string, not NULL.
  EXPECT_EQ(c.query<std::string>("SELECT search_text FROM messages ORDER BY id").value(),
            (std::vector<std::string>{"Zanzibar Press", "", "", ""}));
  EXPECT_EQ(store::index_search_text(take, take)->indexed, 0u);

  // An evicted body takes its indexed text along: the index forgets exactly what it was given.
  ASSERT_TRUE(c.exec("UPDATE messages SET body_text = '', body_html = NULL, search_text = '', body_pending = 1 "
                     "WHERE provider_message_id = 'footer'"));
  EXPECT_TRUE(hits("zanzibar").empty());
  EXPECT_TRUE(hits("please").empty());
  // Removing one message's words must leave its neighbours' entries findable.
  EXPECT_EQ(hits("hello"), std::vector<std::string>{"same"});
}
