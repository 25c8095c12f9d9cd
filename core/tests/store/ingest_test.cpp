#include <gtest/gtest.h>

#include <array>

#include "sqlite3.h"
#include "base/locked.h"
#include "base/mutex.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/mail_store.h"

using namespace vorlane;
using support::MailStore;

TEST(Ingest, ReingestKeepsIdAndLocalStateAndMovesThreads) {
  MailStore s;
  auto first = s.add({.id = "m1", .thread = "t1", .date = 10, .labels = {"INBOX", "UNREAD"}, .subject = "One",
                      .extra_headers = "MIME-Version: 1.0\r\n"});
  ASSERT_TRUE(s.conn.exec("UPDATE messages SET split_id = 'receipts', body_pending = 2, opened_at = 77 WHERE id = ?1",
                          first.message_id));
  auto old_att = s.conn.query<std::int64_t>("SELECT id FROM attachments WHERE message_id = ?1", first.message_id);

  // The provider moved the message to another thread and changed its labels and subject.
  auto again = s.add({.id = "m1", .thread = "t2", .date = 10, .labels = {"INBOX", "unread"}, .subject = "Two"});
  EXPECT_EQ(again.message_id, first.message_id);
  EXPECT_NE(again.thread_id, first.thread_id);
  auto row = s.conn.query_one<std::optional<std::string>, std::int64_t, std::optional<std::int64_t>, std::string, std::int64_t>(
      "SELECT split_id, body_pending, opened_at, subject, unread FROM messages WHERE id = ?1", first.message_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<0>(*row), "receipts");
  EXPECT_EQ(std::get<1>(*row), 2);
  EXPECT_EQ(std::get<2>(*row), 77);
  EXPECT_EQ(std::get<3>(*row), "Two");
  EXPECT_EQ(std::get<4>(*row), 0) << "only the exact label UNREAD marks a message unread";
  // The old thread lost its only message and is gone; the new one lists it.
  EXPECT_FALSE(store::get_thread_row(s.conn, first.thread_id));
  EXPECT_EQ(store::get_thread_row(s.conn, again.thread_id)->subject, "Two");
  s.expect_counts_consistent();

  // Two messages of one provider thread share one local thread.
  auto other = s.add({.id = "m2", .thread = "t2", .date = 20, .labels = {"INBOX"}});
  EXPECT_EQ(other.thread_id, again.thread_id);
  EXPECT_EQ(store::get_thread_row(s.conn, again.thread_id)->message_count, 2);
  // The full-text index follows the rewrite.
  EXPECT_EQ(s.conn.query_one<std::int64_t>("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'two'").value(), 1);
  EXPECT_EQ(s.conn.query_one<std::int64_t>("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'one'").value(), 0);
}

TEST(Ingest, UnreadableMessageIsStoredWithItsText) {
  MailStore s;
  // A body without any header block is not a message the parser accepts.
  std::string raw = "\xff\xfe just bytes, no headers at all\r\nsecond line";
  RawMessage m{"bad", "tb", {"INBOX"}, raw, 5};
  s.write([&] { ASSERT_TRUE(store::ingest::ingest(s.conn, s.account, m)); });
  auto row = s.conn.query_one<std::string, std::string, std::optional<std::int64_t>, std::int64_t>(
      "SELECT subject, body_text, date, has_attachments FROM messages WHERE provider_message_id = 'bad'");
  ASSERT_TRUE(row);
  const bool parsed = std::get<0>(*row) != "This message could not be read.";
  if (!parsed) {
    EXPECT_NE(std::get<1>(*row).find("just bytes"), std::string::npos);
    EXPECT_FALSE(std::get<2>(*row));
  }
  EXPECT_EQ(store::thread_count_in(s.conn, "inbox", std::nullopt)->total, 1);

  // Whatever the parser makes of it, the fallback record itself is what ingest stores for a rejected parse.
  auto fallback = store::ingest::Parsed::unreadable(raw);
  EXPECT_EQ(fallback.subject, "This message could not be read.");
  RawMessage m2{"bad2", "tb2", {}, raw, 6};
  const auto item = store::ingest::prepare(s.account, m2, fallback);
  s.write([&] { ASSERT_TRUE(store::ingest::ingest_batch(s.conn, std::span(&item, 1))); });
  EXPECT_EQ(s.conn.query_one<std::string>("SELECT subject FROM messages WHERE provider_message_id = 'bad2'").value(),
            "This message could not be read.");
}

TEST(Ingest, AttachmentsAreNumberedWithInlineParts) {
  MailStore s;
  std::string raw =
      "From: a@example.com\r\nSubject: files\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/html\r\n\r\n<p>hi <img src=\"cid:logo\"></p>\r\n"
      "--B\r\nContent-Type: image/png\r\nContent-ID: <logo>\r\nContent-Disposition: inline; filename=logo.png\r\n\r\nPNG\r\n"
      "--B\r\nContent-Type: application/pdf; name=bill.pdf\r\n\r\nPDF\r\n--B--\r\n";
  store::ingest::Ingested r;
  s.write([&] { r = store::ingest::ingest(s.conn, s.account, RawMessage{"a", "t", {}, raw, 1}).value(); });
  auto rows = s.conn.query<std::string, std::string, std::int64_t>(
      "SELECT provider_attachment_id, filename, inline FROM attachments WHERE message_id = ?1 ORDER BY id", r.message_id);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], std::make_tuple(std::string("att0"), std::string("logo.png"), std::int64_t{1}));
  EXPECT_EQ((*rows)[1], std::make_tuple(std::string("att1"), std::string("bill.pdf"), std::int64_t{0}));
  EXPECT_EQ(s.conn.query_one<std::string>("SELECT attachment_names FROM messages").value(), "bill.pdf");
  auto content = store::message_content(s.conn, r.message_id).value();
  ASSERT_TRUE(content.body_html);
  EXPECT_NE(content.body_html->find("cid:logo"), std::string::npos);
  EXPECT_EQ(s.conn.query_one<std::string>("SELECT typeof(body_html) FROM messages").value(), "blob");
  EXPECT_TRUE(store::get_thread_row(s.conn, r.thread_id)->has_attachments);
}

namespace {

// Every row of the tables ingest and refresh_thread write, as text, plus what the full-text index finds.
std::string dump(store::Conn& conn) {
  std::string out;
  for (const char* sql :
       {"SELECT * FROM messages ORDER BY id", "SELECT * FROM message_labels ORDER BY 1, 2",
        "SELECT * FROM attachments ORDER BY id", "SELECT * FROM threads ORDER BY id",
        "SELECT * FROM thread_views ORDER BY 1, 2, 3", "SELECT * FROM view_counts ORDER BY 1",
        "SELECT * FROM correspondents ORDER BY 1, 2",
        "SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'apples OR pears OR ann' ORDER BY rowid"}) {
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st) << sql;
    out += sql;
    out += '\n';
    while (st && st->step().value_or(false)) {
      for (int c = 0; c < sqlite3_column_count(st->raw()); ++c) {
        const auto* t = sqlite3_column_text(st->raw(), c);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
        out += '|';
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace

TEST(Ingest, BatchEndsWhereOneByOneEnds) {
  // Forty messages over two accounts: replies joining earlier threads, a message named twice (moved to
  // another thread, its labels changed), trash, sent mail, unread flags and an attachment.
  std::vector<std::pair<int, RawMessage>> mail;
  for (int i = 0; i < 40; ++i) {
    support::Msg m{.id = "m" + std::to_string(i % 37),
                   .thread = "t" + std::to_string(i % 7 + (i >= 37 ? 20 : 0)),
                   .date = 1000 + i,
                   .labels = {"INBOX"},
                   .subject = i % 5 ? "Re: apples " + std::to_string(i % 7) : "",
                   .from = i % 3 ? "Ann <ann@example.com>" : "me@example.com",
                   .body = i % 2 ? "pears and apples" : "plain"};
    if (i % 4 == 0) m.labels.push_back("UNREAD");
    if (i % 9 == 0) m.labels = {"TRASH", "STARRED"};
    if (i % 3 == 0) m.labels.push_back("SENT");
    if (i == 11)
      m.extra_headers = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
                        "Content-Type: text/plain\r\n\r\npears\r\n--B\r\nContent-Type: application/pdf; name=a.pdf\r\n"
                        "\r\nPDF\r\n--B--\r\n";
    auto raw = support::raw_of(m);
    if (i == 11) raw = raw.substr(0, raw.find("Content-Type: text/plain; charset")) + m.extra_headers;
    mail.emplace_back(i % 6 == 5 ? 1 : 0, RawMessage{m.id, m.thread, m.labels, raw, m.date});
  }

  MailStore one, batch;
  std::array<std::int64_t, 2> acct_one{one.account}, acct_batch{batch.account};
  acct_one[1] = store::upsert_account(one.conn, "mock", "other@example.com", std::nullopt).value();
  acct_batch[1] = store::upsert_account(batch.conn, "mock", "other@example.com", std::nullopt).value();

  std::vector<store::ingest::Ingested> by_one;
  one.write([&] {
    for (const auto& [a, raw] : mail) by_one.push_back(store::ingest::ingest(one.conn, acct_one[a], raw).value());
  });
  std::vector<store::ingest::Prepared> items;
  for (const auto& [a, raw] : mail)
    items.push_back(store::ingest::prepare(acct_batch[a], raw, store::ingest::Parsed::from_raw(raw.raw).value()));
  std::vector<store::ingest::Ingested> by_batch;
  batch.write([&] { by_batch = store::ingest::ingest_batch(batch.conn, items).value(); });

  ASSERT_EQ(by_batch.size(), by_one.size());
  for (std::size_t i = 0; i < by_one.size(); ++i) {
    EXPECT_EQ(by_batch[i].message_id, by_one[i].message_id) << i;
    EXPECT_EQ(by_batch[i].thread_id, by_one[i].thread_id) << i;
  }
  EXPECT_EQ(dump(batch.conn), dump(one.conn));
  EXPECT_TRUE(batch.conn.exec_script("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')"));
  batch.expect_counts_consistent();
}

// The provider moves messages to other threads under a draft that answers in their old one: the draft stays
// while its thread keeps a message, else it follows its reply target, else a message of its thread.
TEST(Ingest, DraftsFollowMessagesMovedOutOfTheirThread) {
  MailStore s;
  const auto a = s.add({.id = "a1", .thread = "ta", .date = 10});  // the thread's only message
  const auto b = s.add({.id = "b1", .thread = "tb", .date = 10});  // one of two: the thread stays
  s.add({.id = "b2", .thread = "tb", .date = 20});
  const auto c1 = s.add({.id = "c1", .thread = "tc", .date = 10});  // both leave, to different threads
  const auto c2 = s.add({.id = "c2", .thread = "tc", .date = 20});
  auto draft = [&](std::int64_t thread, std::optional<std::int64_t> reply) {
    return s.conn
        .insert("INSERT INTO drafts (account_id, thread_id, in_reply_to_message_id, updated_at) VALUES (?1, ?2, ?3, 0)",
                s.account, thread, reply)
        .value();
  };
  const std::int64_t da = draft(a.thread_id, std::nullopt), db = draft(b.thread_id, std::nullopt),
                     dc = draft(c1.thread_id, c2.message_id);

  std::vector<store::ingest::Prepared> items;
  for (const auto& [id, thread] : std::vector<std::pair<std::string, std::string>>{
           {"a1", "ta-new"}, {"b1", "tb-new"}, {"c1", "tc-one"}, {"c2", "tc-two"}}) {
    RawMessage raw{id, thread, {"INBOX"}, support::raw_of({.id = id}), 10};
    items.push_back(store::ingest::prepare(s.account, raw, store::ingest::Parsed::stored_form(raw.raw)));
  }
  std::vector<store::ingest::Ingested> moved;
  s.write([&] {
    auto r = store::ingest::ingest_batch(s.conn, items);
    ASSERT_TRUE(r) << r.error().display();
    moved = *r;
  });
  ASSERT_EQ(moved.size(), 4u);
  auto thread_of = [&](std::int64_t d) {
    return s.conn.query_one<std::optional<std::int64_t>>("SELECT thread_id FROM drafts WHERE id = ?1", d).value();
  };
  EXPECT_EQ(thread_of(da), moved[0].thread_id);
  EXPECT_EQ(thread_of(db), b.thread_id);
  EXPECT_EQ(thread_of(dc), moved[3].thread_id) << "the reply target's thread";
  EXPECT_FALSE(store::get_thread_row(s.conn, a.thread_id));
  EXPECT_FALSE(store::get_thread_row(s.conn, c1.thread_id));
  s.expect_counts_consistent();
}

// The full-text indexes write a transaction's pending rows as a segment whenever one of its statements
// starts, and every segment is merged again later: the new messages of a batch must go in with one
// statement, and so must the stored ones written again (their bodies arriving).
TEST(Ingest, ABatchLeavesOneSegmentPerFullTextIndex) {
  MailStore s;
  auto batch = [&](const char* body, const char* to) {
    std::vector<store::ingest::Prepared> items;
    for (int i = 0; i < 70; ++i) {
      support::Msg m{.id = "m" + std::to_string(i), .thread = "t" + std::to_string(i % 9), .date = 100 + i,
                     .labels = {"INBOX"}, .subject = "apples " + std::to_string(i), .body = body, .to = to};
      const auto raw = support::raw_of(m);
      auto item = store::ingest::prepare(s.account, RawMessage{m.id, m.thread, m.labels, raw, m.date},
                                         store::ingest::Parsed::from_raw(raw).value());
      if (i % 2) item.body_pending = 0;  // the others keep what they have
      items.push_back(std::move(item));
    }
    s.write([&] { ASSERT_TRUE(store::ingest::ingest_batch(s.conn, items)); });
  };
  auto segments = [&](const char* idx) {
    return s.conn.query_one<std::int64_t>(std::string("SELECT count(DISTINCT segid) FROM ") + idx).value();
  };
  auto matches = [&](const char* word) {
    return s.conn.query_one<std::int64_t>("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?1", word)
        .value();
  };
  ASSERT_TRUE(s.conn.exec("UPDATE messages SET body_pending = 1"));  // none yet: nothing to update
  batch("pears", "me@example.com");
  EXPECT_EQ(segments("messages_fts_idx"), 1);
  EXPECT_EQ(segments("message_addresses_idx"), 1);
  EXPECT_EQ(matches("pears"), 70);

  ASSERT_TRUE(s.conn.exec("UPDATE messages SET body_pending = 1"));
  batch("plums", "bo@example.com");
  EXPECT_EQ(segments("messages_fts_idx"), 2);
  EXPECT_LE(segments("message_addresses_idx"), 2) << "(a segment whose rows are all deleted goes)";
  EXPECT_EQ(matches("pears"), 0);
  EXPECT_EQ(matches("plums"), 70);
  EXPECT_EQ(s.conn.query_one<std::int64_t>("SELECT count(*) FROM messages WHERE body_pending = 1").value(), 35)
      << "a message written without a body state keeps its own";
  EXPECT_EQ(s.conn.query_one<std::int64_t>("SELECT count(*) FROM message_addresses WHERE recipients MATCH '\"bo@ex\"'")
                .value(),
            70);
  EXPECT_TRUE(s.conn.exec_script("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')"));
  s.expect_counts_consistent();
}

// What the next step of a long write takes, after steps of given sizes and holds: a backfill's messages
// (bulk_pace, 25 to 800), and the same rules within other bounds. `fit` is the number of units a step's cost
// per unit lets into Pace::kTargetMs.
TEST(Ingest, PaceSizesBulkStepsByTheirHolds) {
  using store::Pace;
  const Pace bulk = store::ingest::bulk_pace();
  ASSERT_EQ(bulk.min(), 25u);
  ASSERT_EQ(bulk.max(), 800u);
  // Each step is told a made-up hold (no clock is read): the one at which `fit` units of its cost would
  // take the target.
  struct Step {
    std::size_t count;
    double fit;  // 0: the step took no time at all
  };
  struct Case {
    const char* what;
    Pace pace;
    std::vector<Step> steps;
    std::size_t next;
  };
  const std::vector<Case> cases = {
      {"the first step is a quick one", bulk, {}, 25},
      {"growth at most doubles a step", bulk, {{25, 1000}}, 50},
      {"and goes on doubling while it fits", bulk, {{25, 1000}, {50, 1000}, {100, 1000}}, 200},
      {"up to the ceiling", bulk, {{25, 1e6}, {50, 1e6}, {100, 1e6}, {200, 1e6}, {400, 1e6}, {800, 1e6}}, 800},
      {"a step taking no time counts as cheap", bulk, {{25, 0}, {50, 0}}, 100},
      {"as many as fit in the target", bulk, {{25, 40}}, 40},
      {"never below the quick step", bulk, {{25, 3}}, 25},
      {"a dearer step counts at once", bulk, {{25, 1000}, {50, 1000}, {100, 1000}, {200, 30}}, 30},
      {"a cheaper one by halves", bulk, {{25, 30}, {30, 90}}, 45},  // cost (1/30 + 1/90) / 2 = 1/45
      {"an empty step is no evidence", bulk, {{25, 1000}, {0, 1}}, 50},
      {"other bounds: the floor", Pace(64, 4096), {{64, 10}}, 64},
      {"other bounds: the ceiling", Pace(64, 4096), {{64, 1e9}, {128, 1e9}, {256, 1e9}, {512, 1e9}, {1024, 1e9},
                                                     {2048, 1e9}, {4096, 1e9}}, 4096},
  };
  for (auto c : cases) {
    for (const auto& s : c.steps)
      c.pace.took(s.count, s.fit > 0 ? Pace::kTargetMs * static_cast<double>(s.count) / s.fit : 0.0);
    EXPECT_EQ(c.pace.next(), c.next) << c.what;
  }
}

// A backfill's transactions leave a segment each: while it runs the indexes merge 64 at a time, and the
// merges that leaves due are done afterwards in steps, after which each level holds fewer than 16 segments
// and every search answers as before.
TEST(Ingest, BulkMergesWideAndLeavesItsMergesDueUntilTheyAreDone) {
  MailStore s;
  auto config = [&](const char* table, const char* key) {
    return s.conn.query_one<std::int64_t>(std::string("SELECT v FROM ") + table + "_config WHERE k = ?1", key).value();
  };
  auto due = [&] { return store::get_setting(s.conn, store::settings::kIndexMergesDue).value().has_value(); };
  auto segments = [&](const char* idx) {
    return s.conn.query_one<std::int64_t>(std::string("SELECT count(DISTINCT segid) FROM ") + idx).value();
  };
  auto answers = [&] {
    std::vector<std::int64_t> out;
    for (const char* q : {"apples", "pear*", "subject:crate", "\"ripe pears\"", "apples NOT crate"}) {
      auto ids = s.conn.query<std::int64_t>("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid", q)
                     .value();
      out.push_back(static_cast<std::int64_t>(ids.size()));
      out.insert(out.end(), ids.begin(), ids.end());
    }
    for (const char* q : {"\"ann@fa\"", "\"rm.example\""})
      out.push_back(s.conn.query_one<std::int64_t>("SELECT count(*) FROM message_addresses WHERE message_addresses MATCH ?1", q)
                        .value());
    return out;
  };

  ASSERT_TRUE(store::set_bulk_merging(s.conn, true));
  EXPECT_EQ(config("messages_fts", "automerge"), 64);
  EXPECT_EQ(config("message_addresses", "automerge"), 64);
  EXPECT_TRUE(due());
  constexpr int kSteps = 40;  // one message a transaction, as the smallest backfill steps write them
  for (int i = 0; i < kSteps; ++i) {
    s.add({.id = "m" + std::to_string(i), .thread = "t" + std::to_string(i % 7), .date = 100 + i, .labels = {"INBOX"},
           .subject = i % 3 ? "apples" : "a crate of apples", .body = i % 2 ? "ripe pears" : "pears, not ripe",
           .to = i % 4 ? "ann@farm.example" : "bo@example.com"});
  }
  EXPECT_EQ(segments("messages_fts_idx"), kSteps) << "nothing merged while the bulk runs";
  const auto before = answers();
  ASSERT_TRUE(store::set_bulk_merging(s.conn, false));
  EXPECT_EQ(config("messages_fts", "automerge"), 16);
  EXPECT_EQ(config("message_addresses", "crisismerge"), 64);
  EXPECT_TRUE(due()) << "the bulk is over, its merges are not";

  Mutex mu;
  auto take = [&] { return Locked<store::Conn>(mu, &s.conn); };
  EXPECT_TRUE(store::merge_indexes(take, [] { return true; }).value().empty()) << "asked to stop: no step";
  EXPECT_TRUE(due());
  EXPECT_EQ(segments("messages_fts_idx"), kSteps);

  EXPECT_FALSE(store::merge_indexes(take, [] { return false; }).value().empty());
  EXPECT_FALSE(due());
  EXPECT_LT(segments("messages_fts_idx"), 16);
  EXPECT_LT(segments("message_addresses_idx"), 16);
  EXPECT_EQ(answers(), before);
  EXPECT_TRUE(s.conn.exec_script("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')"));
  EXPECT_TRUE(store::merge_indexes(take, [] { return false; }).value().empty()) << "nothing due: no step";
}

// Batches of every size from 1 to 20 leave the connection's cache a statement for each of a few sizes, not
// one for each size (a statement of hundreds of rows holds about a megabyte).
TEST(Ingest, BatchesOfManySizesShareAFewCachedStatements) {
  MailStore s;
  int next = 0;
  auto batch = [&](int n) {
    std::vector<store::ingest::Prepared> items;
    for (int i = 0; i < n; ++i, ++next) {
      support::Msg m{.id = "m" + std::to_string(next), .thread = "t" + std::to_string(next), .date = 100 + next,
                     .labels = {"INBOX"}, .subject = "size " + std::to_string(n)};
      const auto raw = support::raw_of(m);
      items.push_back(store::ingest::prepare(s.account, RawMessage{m.id, m.thread, m.labels, raw, m.date},
                                             store::ingest::Parsed::from_raw(raw).value()));
    }
    s.write([&] { ASSERT_TRUE(store::ingest::ingest_batch(s.conn, items)); });
  };
  batch(1);
  const auto cached = s.conn.cached_statements();
  for (int n = 2; n <= 20; ++n) batch(n);
  EXPECT_LE(s.conn.cached_statements(), cached + 3) << "inserts of up to 4, 16 and 64 rows";
  EXPECT_EQ(s.conn.query_one<std::int64_t>("SELECT count(*) FROM messages").value(), next);
  EXPECT_EQ(s.conn.query_one<std::int64_t>("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'size'").value(),
            next);
  s.expect_counts_consistent();
}
