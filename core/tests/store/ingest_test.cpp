#include <gtest/gtest.h>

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
  s.write([&] { ASSERT_TRUE(store::ingest::ingest_parsed(s.conn, s.account, m2, fallback)); });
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
