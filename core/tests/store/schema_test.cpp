/*
 * Checks what opening a database does to its file: a new one is brought to version 10, an older
 * one gets the scripts it lacks, and a newer one keeps its contents. Older files come from
 * file_at, which stops at a chosen version. Tests fill such a file with raw SQL inside an inner
 * block, so that connection is gone before store::open runs the remaining scripts over the rows.
 * Other tests cover triggers, constraints and the settings of reading and writing connections.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sqlite3.h"
#include "store/schema.h"
#include "support/temp_dir.h"

using namespace vorlane;
using store::Conn;

namespace {

// The version is SQLite's user_version, a number kept in the file's header, so it survives closing
// and can be read before there are tables.
int64_t version(Conn& c) { return c.query_one<int64_t>("PRAGMA user_version").value(); }

bool has_column(Conn& c, const std::string& table, const std::string& column) {
  return c.query_one<int64_t>("SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2", table, column).value() > 0;
}

// A database file migrated only as far as `target`, as an older build left it.
Conn file_at(const std::string& path, int64_t target) {
  // Opened raw because store::open would bring the file all the way to the current version.
  auto c = Conn::open_raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c);
  EXPECT_TRUE(c->exec_script("PRAGMA foreign_keys = ON"));
  // A target below the file's version runs nothing: a file at version 5 opened with target 0 stays
  // at 5.
  auto m = store::migrate_to(*c, target);
  EXPECT_TRUE(m) << m.error().display();
  return std::move(*c);
}

Conn open_ok(const std::string& path) {
  auto c = store::open(path);
  EXPECT_TRUE(c) << c.error().display();
  return std::move(*c);
}

// Returns the new row's id. Recipients are passed as raw text so a test can store a list that is
// not JSON, and the fixed subject gives the full-text checks a known word to look for.
int64_t add_message(Conn& c, int64_t account, int64_t thread, const std::string& pid, const std::string& to_json,
                    const std::string& cc_json) {
  return c.insert(
              "INSERT INTO messages(account_id, provider_message_id, thread_id, subject, to_json, cc_json, "
              "internal_date) VALUES (?1, ?2, ?3, 'Quarterly figures', ?4, ?5, 1)",
              account, pid, thread, to_json, cc_json)
      .value();
}

}  // namespace

TEST(Schema, NewFileIsCurrentWithBuiltinSplits) {
  support::TempDir dir;
  Conn c = open_ok(dir.file("new.sqlite"));
  // A new script moves this number, here and in the other tests that expect 10.
  EXPECT_EQ(version(c), 10);
  EXPECT_EQ(c.query_one<std::string>("PRAGMA journal_mode").value(), "wal");
  // Foreign keys and the busy timeout belong to the connection, not the file, so they have to be
  // set on every open.
  EXPECT_EQ(c.query_one<int64_t>("PRAGMA foreign_keys").value(), 1);
  EXPECT_EQ(c.query_one<int64_t>("PRAGMA busy_timeout").value(), 5000);
  EXPECT_EQ(c.query_one<int64_t>("SELECT count(*) FROM accounts").value(), 0);
  using Split = std::tuple<std::string, std::string, int64_t, int64_t, std::optional<std::string>>;
  auto splits = c.query<std::string, std::string, int64_t, int64_t, std::optional<std::string>>(
                     "SELECT id, name, position, builtin, query FROM splits ORDER BY position")
                    .value();
  EXPECT_EQ(splits, (std::vector<Split>{{"people", "People", 0, 1, {}},
                                        {"notifications", "Notifications", 1, 1, {}},
                                        {"newsletters", "Newsletters", 2, 1, {}},
                                        {"receipts", "Receipts", 3, 1, {}},
                                        {"calendar", "Calendar", 4, 1, {}},
                                        {"other", "Other", 5, 1, {}}}));
  // Columns added by later scripts sit at the end of messages, in script order.
  auto cols = c.query<std::string>("SELECT name FROM pragma_table_info('messages') ORDER BY cid").value();
  // 28 columns come before the later additions, and the six names compared below bring the total
  // to 34.
  ASSERT_EQ(cols.size(), 34u);
  EXPECT_EQ(std::vector<std::string>(cols.begin() + 28, cols.end()),
            (std::vector<std::string>{"size", "precedence", "sender_verified", "body_pending", "opened_at", "search_text"}));
  // In LIKE an underscore matches any one character, so these patterns need something after
  // messages_fts or message_addresses. They drop the tables and triggers that go with each index
  // but keep the index table itself.
  auto objects = c.query<std::string>(
                      "SELECT type || ' ' || name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' "
                      "AND name NOT LIKE 'messages_fts_%' AND name NOT LIKE 'message_addresses_%' ORDER BY type, name")
                     .value();
  EXPECT_EQ(objects,
            (std::vector<std::string>{
                "index attachments_message", "index latency_interaction", "index message_labels_label",
                "index messages_body_here", "index messages_body_pending", "index messages_from",
                "index messages_recent", "index messages_rfc_id", "index messages_thread",
                "index messages_unclassified", "index outbox_key", "index outbox_ready", "index snoozes_until",
                "index triage_examples_message", "index triage_examples_split", "table accounts",
                "table attachments", "table blocked_senders", "table correspondents", "table drafts",
                "table embedding_signatures", "table embeddings", "table image_allowlist", "table labels",
                "table latency", "table message_addresses", "table message_labels", "table messages", "table messages_fts", "table outbox",
                "table saved_searches", "table settings", "table snippets", "table snoozes", "table splits",
                "table thread_views", "table threads", "table triage_examples", "table triage_model",
                "table triage_senders", "table undo_log", "table view_counts", "table woken",
                "trigger correspondents_sent_ad", "trigger correspondents_sent_ai", "view message_recipients"}));
  // Listed apart because the filter above removed these triggers by name.
  EXPECT_EQ(c.query<std::string>("SELECT name FROM sqlite_schema WHERE type = 'trigger' AND name LIKE 'messages_fts_%' "
                                 "ORDER BY name")
                .value(),
            (std::vector<std::string>{"messages_fts_ad", "messages_fts_ai", "messages_fts_au"}));
  EXPECT_TRUE(has_column(c, "outbox", "op_key"));
  EXPECT_TRUE(has_column(c, "image_allowlist", "account_id"));
  // The other two connections of a profile open the same file without work or complaint.
  Conn second = open_ok(dir.file("new.sqlite"));
  EXPECT_EQ(version(second), 10);
}

TEST(Schema, MailTriggersAndConstraints) {
  support::TempDir dir;
  Conn c = open_ok(dir.file("p.sqlite"));
  ASSERT_TRUE(c.exec("INSERT INTO accounts(id, provider, email, created_at) VALUES (1, 'mock', 'me@x.org', 0)"));
  ASSERT_TRUE(c.exec("INSERT INTO threads(id, account_id, provider_thread_id) VALUES (1, 1, 't1')"));
  int64_t m = add_message(c, 1, 1, "m1", R"([{"name":"A","email":"Ann@X.org"}])", R"([{"email":"ann@x.org"}])");
  // Counts messages whose indexed text matches, which shows whether the triggers kept the index in
  // step with the table.
  auto hits = [&](const char* q) {
    return c.query_one<int64_t>("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?1", q).value();
  };
  EXPECT_EQ(hits("quarterly"), 1);
  EXPECT_EQ(hits("qu*"), 1);
  // Neither column is searchable text, so the message must stay findable after this update.
  ASSERT_TRUE(c.exec("UPDATE messages SET unread = 1, split_id = 'other' WHERE id = ?1", m));
  EXPECT_EQ(hits("quarterly"), 1);
  // The old subject's words must leave the index as the new ones enter it.
  ASSERT_TRUE(c.exec("UPDATE messages SET subject = 'Résumé' WHERE id = ?1", m));
  EXPECT_EQ(hits("quarterly"), 0);
  EXPECT_EQ(hits("resume"), 1);  // diacritics removed

  // Same address in To and Cc counts twice when SENT is added, once less when it goes.
  auto sent = [&] {
    return c.query_opt<int64_t>("SELECT sent_count FROM correspondents WHERE email = 'ann@x.org'").value();
  };
  ASSERT_TRUE(c.exec("INSERT INTO message_labels(message_id, label_id) VALUES (?1, 'SENT')", m));
  EXPECT_EQ(sent(), 2);
  ASSERT_TRUE(c.exec("DELETE FROM message_labels WHERE message_id = ?1 AND label_id = 'SENT'", m));
  EXPECT_EQ(sent(), 1);
  // A To list that is not JSON contributes nothing; its Cc still counts.
  int64_t bad = add_message(c, 1, 1, "m2", "not json", R"([{"email":"bob@x.org"}, "loose"])");
  // The bare string in Cc is not dropped: it gives a row whose email is null, so readers of this
  // view must allow for null.
  EXPECT_EQ(c.query<std::optional<std::string>>("SELECT email FROM message_recipients WHERE message_id = ?1", bad)
                .value(),
            (std::vector<std::optional<std::string>>{"bob@x.org", std::nullopt}));

  auto state = c.exec("INSERT INTO outbox(client_id, account_id, kind, state, created_at, updated_at) "
                      "VALUES ('c', 1, 'send', 'lost', 0, 0)");
  ASSERT_FALSE(state);
  // SQLite's extended code names the CHECK constraint, so a failed foreign key or a missing value
  // would not pass for it.
  EXPECT_EQ(state.error().source()->code, SQLITE_CONSTRAINT_CHECK);

  // A draft pointing at a thread blocks that thread's deletion; the account's deletion cascades.
  ASSERT_TRUE(c.exec("INSERT INTO drafts(account_id, thread_id, updated_at) VALUES (1, 1, 0)"));
  EXPECT_FALSE(c.exec("DELETE FROM threads WHERE id = 1"));
  // Removed so that the account's deletion below is tested without a draft holding on to the
  // thread.
  ASSERT_TRUE(c.exec("DELETE FROM drafts"));
  ASSERT_TRUE(c.exec("INSERT INTO message_labels(message_id, label_id) VALUES (?1, 'INBOX')", m));
  ASSERT_TRUE(c.exec("INSERT INTO thread_views(view, last_date, thread_id) VALUES ('inbox', 1, 1)"));
  ASSERT_TRUE(c.exec("DELETE FROM accounts WHERE id = 1"));
  // Counts cannot be negative, so a sum of 0 means that all three tables are empty.
  EXPECT_EQ(c.query_one<int64_t>("SELECT (SELECT count(*) FROM messages) + (SELECT count(*) FROM threads) + "
                                 "(SELECT count(*) FROM message_labels)")
                .value(),
            0);
  // Nothing cascades to thread_views, so its row outlives the thread it names.
  EXPECT_EQ(c.query_one<int64_t>("SELECT count(*) FROM thread_views").value(), 1);
  // Messages removed by the cascade leave the search index too.
  EXPECT_EQ(hits("resume"), 0);
}

TEST(Schema, OlderFileGetsTheRemainingScriptsOnce) {
  support::TempDir dir;
  const auto path = dir.file("v4.sqlite");
  {
    Conn old = file_at(path, 4);
    EXPECT_EQ(version(old), 4);
    EXPECT_FALSE(has_column(old, "messages", "precedence"));
    ASSERT_TRUE(old.exec("INSERT INTO accounts(id, provider, email, created_at) VALUES (1, 'gmail', 'a@x', 0), "
                         "(2, 'gmail', 'b@x', 0)"));
    // At version 4 a grant names no account. With two accounts and three grants, the upgrade must
    // produce 2 x 3 = 6 rows.
    ASSERT_TRUE(old.exec("INSERT INTO image_allowlist(sender, created_at) VALUES ('p@q', 1), ('@news.com', 2), "
                         "('r@s', 3)"));
  }
  {
    Conn c = open_ok(path);
    EXPECT_EQ(version(c), 10);
    EXPECT_TRUE(has_column(c, "messages", "precedence"));
    EXPECT_TRUE(has_column(c, "messages", "opened_at"));
    EXPECT_TRUE(has_column(c, "threads", "body_pending"));
    // Every profile-wide grant now holds for every account.
    EXPECT_EQ(c.query_one<int64_t>("SELECT count(*) FROM image_allowlist").value(), 6);
    // The copies keep the time of the original grant.
    EXPECT_EQ(c.query_one<int64_t>("SELECT created_at FROM image_allowlist WHERE account_id = 2 AND sender = 'r@s'")
                  .value(),
              3);
  }
  Conn again = open_ok(path);  // a second run would fail on the columns it adds
  EXPECT_EQ(version(again), 10);
}

// A script takes effect whole or not at all, and the version moves only with it. A failure in
// script 6 therefore leaves a usable file at version 5, and the next open starts again from script
// 6.
TEST(Schema, FailingScriptLeavesThePreviousVersionAndIsRetried) {
  support::TempDir dir;
  const auto path = dir.file("v5.sqlite");
  {
    Conn old = file_at(path, 5);
    // An object in the way of script 6's statements.
    ASSERT_TRUE(old.exec_script("CREATE TABLE image_allowlist_by_account(x)"));
  }
  auto failed = store::open(path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::Db);
  {
    Conn c = file_at(path, 0);  // opens without migrating
    EXPECT_EQ(version(c), 5);
    EXPECT_FALSE(has_column(c, "messages", "sender_verified"));  // script 6's first statement rolled back
    // With the obstacle gone, the same file must upgrade without further repair.
    ASSERT_TRUE(c.exec_script("DROP TABLE image_allowlist_by_account"));
  }
  Conn c = open_ok(path);
  EXPECT_EQ(version(c), 10);
  EXPECT_TRUE(has_column(c, "messages", "sender_verified"));
}

TEST(Schema, NewFileTakesSmallPagesAndAFileThatExistsKeepsItsOwn) {
  support::TempDir dir;
  EXPECT_EQ(open_ok(dir.file("new.sqlite")).query_one<std::int64_t>("PRAGMA page_size").value(), 2048);
  const auto old = dir.file("old.sqlite");
  {
    Conn c = Conn::open_raw(old, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
    // Creating a table writes the first pages, which settles the page size before store::open sees
    // the file.
    ASSERT_TRUE(c.exec_script("PRAGMA page_size = 4096; CREATE TABLE t(x)"));
  }
  Conn c = open_ok(old);
  EXPECT_EQ(c.query_one<std::int64_t>("PRAGMA page_size").value(), 4096);
  EXPECT_EQ(version(c), 10);
}

TEST(Schema, NewerFileOpensUntouched) {
  support::TempDir dir;
  const auto path = dir.file("v11.sqlite");
  {
    // Target 0 runs no scripts, so the file starts without tables.
    Conn c = file_at(path, 0);
    // 11 is one above the newest version these tests know.
    ASSERT_TRUE(c.exec_script("PRAGMA user_version = 11; CREATE TABLE future(x)"));
  }
  Conn c = open_ok(path);
  EXPECT_EQ(version(c), 11);
  // The table made above is still the only object, so no script ran.
  EXPECT_EQ(c.query<std::string>("SELECT name FROM sqlite_schema").value(), std::vector<std::string>{"future"});
  // A writer also adjusts the merge settings of the search tables, which this file does not have.
  // It must still open and create nothing.
  Conn w = store::open_writer(path).value();
  EXPECT_EQ(c.query<std::string>("SELECT name FROM sqlite_schema").value(), std::vector<std::string>{"future"});
}

// Switching a fresh file to the write-ahead log needs it to itself: the open waits for a reader to finish
// instead of failing at once with "database is locked".
TEST(Schema, FreshFileOpensOnceAnotherConnectionStopsReadingIt) {
  support::TempDir dir;
  const auto path = dir.file("fresh.sqlite");
  Conn reader = Conn::open_raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
  // BEGIN alone takes no lock; the SELECT takes the read lock, which then lasts until COMMIT.
  ASSERT_TRUE(reader.exec_script("BEGIN; SELECT count(*) FROM sqlite_schema;"));
  // The COMMIT needs a thread of its own because store::open below blocks this one while it waits.
  std::thread done([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(reader.exec_script("COMMIT"));
  });
  auto c = store::open(path);
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  done.join();
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(version(*c), 10);
  EXPECT_EQ(c->query_one<std::string>("PRAGMA journal_mode").value(), "wal");
}

TEST(Schema, WriterConnectionReadsThroughItsCacheAndMergesWide) {
  support::TempDir dir;
  const auto path = dir.file("w.sqlite");
  // The first round creates the file. The second opens it as the first left it, with bulk merging
  // still switched on, and must find the normal values again.
  for (int open = 0; open < 2; ++open) {
    Conn w = store::open_writer(path).value();
    // With no memory map, the writer reads pages through its own cache.
    EXPECT_EQ(w.query_one<std::int64_t>("PRAGMA mmap_size").value(), 0);
    // FTS5 keeps these options in a table inside the file, so they outlast the connection that set
    // them.
    EXPECT_EQ(w.query<std::int64_t>("SELECT v FROM messages_fts_config WHERE k = 'automerge'").value(),
              std::vector<std::int64_t>{16});
    // Merging stays incremental: a level is merged whole, inside one commit, only at the crisis threshold.
    EXPECT_GT(w.query_one<std::int64_t>("SELECT v FROM messages_fts_config WHERE k = 'crisismerge'").value(), 16);
    EXPECT_EQ(w.query<std::int64_t>("SELECT v FROM message_addresses_config WHERE k = 'automerge'").value(),
              std::vector<std::int64_t>{16});
    // A bulk ingest cut short leaves its wide merging in the file: the next writer puts it back.
    ASSERT_TRUE(store::set_bulk_merging(w, true));
  }
  EXPECT_GT(open_ok(path).query_one<std::int64_t>("PRAGMA mmap_size").value(), 0) << "readers keep their map";
}

// The three messages differ in body_pending: 1, 0 and 2. Only the one with 0 has its body, so only
// its attachment row, names and flag survive the script.
TEST(Schema, Script8ForgetsAttachmentsOfMessagesWithoutBody) {
  support::TempDir dir;
  const auto path = dir.file("v7.sqlite");
  {
    Conn c = file_at(path, 7);
    ASSERT_TRUE(c.exec_script(
        "INSERT INTO accounts(id, provider, email, created_at) VALUES (1, 'gmail', 'a@x', 0);"
        "INSERT INTO threads(id, account_id, provider_thread_id, has_attachments) VALUES (1, 1, 't1', 1), "
        "(2, 1, 't2', 1);"
        "INSERT INTO messages(id, account_id, provider_message_id, thread_id, internal_date, attachment_names, "
        "has_attachments, body_pending) VALUES (1, 1, 'm1', 1, 1, 'invoice.pdf', 1, 1), "
        "(2, 1, 'm2', 2, 1, 'photo.jpg', 1, 0), (3, 1, 'm3', 2, 2, 'guess.doc', 1, 2);"
        "INSERT INTO attachments(message_id, provider_attachment_id, filename) VALUES (1, 'att0', 'invoice.pdf'), "
        "(2, 'att0', 'photo.jpg'), (3, 'att0', 'guess.doc');"));
  }
  Conn c = open_ok(path);
  EXPECT_EQ(c.query<int64_t>("SELECT message_id FROM attachments").value(), std::vector<int64_t>{2});
  using Msg = std::tuple<int64_t, std::string, int64_t>;
  EXPECT_EQ((c.query<int64_t, std::string, int64_t>(
                  "SELECT id, attachment_names, has_attachments FROM messages ORDER BY id")
                 .value()),
            (std::vector<Msg>{{1, "", 0}, {2, "photo.jpg", 1}, {3, "", 0}}));
  // Thread 1 loses its only attachment. Thread 2 loses the one from message 3 but keeps its flag
  // through message 2.
  EXPECT_EQ(c.query<int64_t>("SELECT has_attachments FROM threads ORDER BY id").value(),
            (std::vector<int64_t>{0, 1}));
  // The forgotten names must leave the search index as well, or a search would still find messages
  // by them.
  EXPECT_EQ(c.query_one<int64_t>("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'invoice OR guess'")
                .value(),
            0);
  EXPECT_EQ(c.query_one<int64_t>("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'photo'").value(), 1);
}

// Stored mail gets its senders and recipients indexed, folded; later writes keep the index in step.
TEST(Schema, Script10IndexesSendersAndRecipientsFolded) {
  support::TempDir dir;
  const auto path = dir.file("v9.sqlite");
  {
    // Version 9 has no address index yet, so these rows can only enter it through script 10.
    Conn c = file_at(path, 9);
    ASSERT_TRUE(c.exec_script(
        "INSERT INTO accounts(id, provider, email, created_at) VALUES (1, 'gmail', 'a@x', 0);"
        "INSERT INTO threads(id, account_id, provider_thread_id) VALUES (1, 1, 't1');"
        "INSERT INTO messages(id, account_id, provider_message_id, thread_id, internal_date, from_name, from_email, "
        "to_json, cc_json) VALUES (1, 1, 'm1', 1, 1, 'Jürgen MÜLLER', 'JM@Firma.de', "
        "'[{\"name\":\"Åsa\",\"email\":\"asa@x.se\"},\"loose\"]', 'not json'),"
        "(2, 1, 'm2', 1, 2, '', 'news@list.example', '[]', '[{\"email\":\"Carol@Corp.io\"}]');"));
  }
  Conn c = open_ok(path);
  // Returns the ids of matching messages. The part before the colon limits a search to one column,
  // and the inner quotes are needed because FTS5 does not accept @ in a bare word.
  auto found = [&](const char* q) {
    return c.query<int64_t>("SELECT rowid FROM message_addresses WHERE message_addresses MATCH ?1 ORDER BY rowid", q)
        .value();
  };
  using Ids = std::vector<int64_t>;
  // Matches the stored MÜLLER, with both case and umlaut folded away.
  EXPECT_EQ(found("sender : \"muller\""), Ids{1});
  // Part of an address is enough; the stored one goes on with .de.
  EXPECT_EQ(found("sender : \"jm@firma\""), Ids{1});
  EXPECT_EQ(found("recipients : \"asa\""), Ids{1});
  EXPECT_EQ(found("recipients : \"carol@corp\""), Ids{2});
  // Neither the bare string in To nor the Cc text that is not JSON gets into the index.
  EXPECT_EQ(found("\"loose\" OR \"not json\""), Ids{});
  // From here on the triggers are tested, by an update, a delete and an insert in turn.
  ASSERT_TRUE(c.exec("UPDATE messages SET from_name = 'Ann' WHERE id = 1"));
  EXPECT_EQ(found("sender : \"muller\""), Ids{});
  EXPECT_EQ(found("sender : \"ann\""), Ids{1});
  ASSERT_TRUE(c.exec("DELETE FROM messages WHERE id = 2"));
  EXPECT_EQ(found("carol"), Ids{});
  // Gives no recipients at all; the sender must be indexed all the same.
  ASSERT_TRUE(c.exec("INSERT INTO messages(id, account_id, provider_message_id, thread_id, internal_date, from_email) "
                     "VALUES (3, 1, 'm3', 1, 3, 'Zoë@x.org')"));
  EXPECT_EQ(found("sender : \"zoe@\""), Ids{3});
}
