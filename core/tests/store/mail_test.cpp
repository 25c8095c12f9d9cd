/*
 * Runs the store's functions for messages, settings, labels, accounts and image grants, each test
 * on a MailStore of its own. The store's own calls do the main work. Raw SQL on the same
 * connection plants values those calls would not write, such as malformed JSON, or reads back the
 * exact text a call stored. A renamed column can therefore break these tests even when the
 * functions still work.
 */
#include <gtest/gtest.h>

#include "support/mail_store.h"

using namespace vorlane;
using support::MailStore;

TEST(ThreadMessages, OrderFieldsLabelsAndAttachments) {
  MailStore s;
  // Local ids follow ingest order: 300 → a, 100 → b, 100 → c; the reading order is b, c, a.
  auto a = s.add({.id = "a", .thread = "t", .date = 300, .labels = {}, .from = "ann@example.com"});
  auto b = s.add({.id = "b", .thread = "t", .date = 100, .labels = {"INBOX"}});
  auto c = s.add({.id = "c", .thread = "t", .date = 100, .labels = {"INBOX", "UNREAD"}});
  s.write([&] {
    // Broken on purpose: b must still come back in the thread, only with an empty recipient list.
    ASSERT_TRUE(s.conn.exec("UPDATE messages SET to_json = 'not json' WHERE id = ?1", b.message_id));
    // The 2 shows that the flag read back is not a comparison with 1.
    ASSERT_TRUE(s.conn.exec("UPDATE messages SET has_attachments = 1, body_pending = 2 WHERE id = ?1", c.message_id));
    // b gets a row while its has_attachments stays 0, and c's two names go in against alphabetical
    // order. The first element spells out std::pair because the braced ones after it give the loop
    // no type to deduce.
    for (auto [msg, name] : {std::pair{b.message_id, "ignored.pdf"}, {c.message_id, "two.pdf"}, {c.message_id, "one.pdf"}})
      ASSERT_TRUE(s.conn.exec("INSERT INTO attachments (message_id, provider_attachment_id, filename, mime_type, size, "
                              "inline) VALUES (?1, 'x', ?2, 'application/pdf', 3, 0)",
                              msg, name));
  });

  auto msgs = store::thread_messages(s.conn, a.thread_id).value();
  ASSERT_EQ(msgs.size(), 3u);
  // b and c tie on date 100, so ingest order decides between them; a was added first but its date
  // of 300 puts it last.
  EXPECT_EQ(msgs[0].id, b.message_id);
  EXPECT_EQ(msgs[1].id, c.message_id);
  EXPECT_EQ(msgs[2].id, a.message_id);
  EXPECT_EQ(msgs[2].date, 300);
  EXPECT_EQ(msgs[2].from.email, "ann@example.com");
  EXPECT_FALSE(msgs[2].from.name) << "an empty display name reads as none";
  // c was added without a sender, so this name is the default that MailStore fills in.
  EXPECT_EQ(msgs[1].from.name, "Ann");
  EXPECT_TRUE(msgs[0].to.empty()) << "unparsable to_json reads as no recipients";
  ASSERT_EQ(msgs[1].to.size(), 1u);
  EXPECT_EQ(msgs[1].to[0].email, "me@example.com");
  EXPECT_TRUE(msgs[2].labels.empty());
  auto labels = msgs[1].labels;
  // Sorted before comparing, so the test does not fix an order for labels.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"INBOX", "UNREAD"}));
  EXPECT_TRUE(msgs[1].unread);
  EXPECT_TRUE(msgs[0].attachments.empty()) << "has_attachments 0 lists no rows";
  ASSERT_EQ(msgs[1].attachments.size(), 2u);
  // Rows come back in insertion order, not by name.
  EXPECT_EQ(msgs[1].attachments[0].filename, "two.pdf");
  EXPECT_EQ(msgs[1].attachments[1].filename, "one.pdf");
  EXPECT_TRUE(msgs[1].body_pending);
  EXPECT_FALSE(msgs[0].body_pending);

  // An unknown thread is an empty list, while an unknown message is an error.
  EXPECT_TRUE(store::thread_messages(s.conn, 9999)->empty());
  EXPECT_TRUE(store::message_content(s.conn, b.message_id)->body_text.starts_with("Body text."));
  EXPECT_EQ(store::message_content(s.conn, 9999).error().display(), "not found: message 9999");
}

TEST(Settings, MissingStoredAndMalformedValues) {
  MailStore s;
  // value() unwraps the result, so this checks the optional inside: a missing key is a successful
  // read of nothing.
  EXPECT_FALSE(store::get_setting(s.conn, "sync.body_days").value());
  ASSERT_TRUE(store::set_setting(s.conn, "sync.body_days", 30));
  // Each inner pair starts with a string, so the list becomes a JSON object, and {1, 2} becomes an
  // array.
  ASSERT_TRUE(store::set_setting(s.conn, "page.layout", nlohmann::json{{"a", {1, 2}}, {"b", nullptr}}));
  EXPECT_EQ(s.conn.query_one<std::string>("SELECT value FROM settings WHERE key = 'sync.body_days'").value(), "30");
  EXPECT_EQ(s.conn.query_one<std::string>("SELECT value FROM settings WHERE key = 'page.layout'").value(),
            R"({"a":[1,2],"b":null})");
  EXPECT_EQ(store::get_setting(s.conn, "sync.body_days").value(), nlohmann::json(30));
  ASSERT_TRUE(store::set_setting(s.conn, "sync.body_days", 60));
  EXPECT_EQ(store::get_setting(s.conn, "sync.body_days").value(), nlohmann::json(60));
  ASSERT_TRUE(s.conn.exec("UPDATE settings SET value = 'not json' WHERE key = 'sync.body_days'"));
  // Kept wrapped, since the error itself is checked: stored text that does not parse must not pass
  // for a missing setting.
  auto bad = store::get_setting(s.conn, "sync.body_days");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Json);
}

TEST(Labels, ReplaceKeepsOtherAccountsAndListsSystemFirst) {
  MailStore s;
  auto other = store::upsert_account(s.conn, "mock", "two@example.com", std::nullopt).value();
  s.write([&] {
    // The last field makes a user label when true and a system label when false. Work is passed
    // before Alpha, yet Alpha is listed first.
    ASSERT_TRUE(store::replace_labels(s.conn, s.account,
                                      {{"Label_2", "Work", "#ff0000", true}, {"INBOX", "INBOX", std::nullopt, false},
                                       {"Label_1", "Alpha", std::nullopt, true}}));
    ASSERT_TRUE(store::replace_labels(s.conn, other, {{"INBOX", "INBOX", std::nullopt, false}}));
    // Raw SQL, because the flag given to replace_labels cannot carry a kind text like this one.
    ASSERT_TRUE(s.conn.exec("INSERT INTO labels (account_id, id, name, kind) VALUES (?1, 'X', 'Odd', 'System')", other));
  });
  auto all = store::list_labels(s.conn).value();
  // Three labels of the first account, then two of the other: 3 + 1 + 1 = 5.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].id, "INBOX");
  EXPECT_EQ(all[0].kind, LabelKind::System);
  EXPECT_EQ(all[1].name, "Alpha");
  EXPECT_EQ(all[2].name, "Work");
  EXPECT_EQ(all[2].color, "#ff0000");
  EXPECT_EQ(all[2].kind, LabelKind::User);
  // "System" sorts before "system" by bytes, and reads as a user label.
  EXPECT_EQ(all[3].id, "X");
  EXPECT_EQ(all[3].kind, LabelKind::User) << "only the exact kind text \"system\" is a system label";

  // An empty list clears the account's labels, leaving 5 - 3 = 2 that belong to the other account.
  s.write([&] { ASSERT_TRUE(store::replace_labels(s.conn, s.account, {})); });
  all = store::list_labels(s.conn).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].account_id, other);
}

// The address finds the account, so a second upsert updates that row even under another provider.
// A null name keeps the stored one, and a given name replaces it.
TEST(Accounts, UpsertKeepsIdAndName) {
  MailStore s;
  auto id = store::upsert_account(s.conn, "gmail", "ann@example.com", "Ann").value();
  // Values the upsert does not take, so a row deleted and made again would show up as a loss here.
  ASSERT_TRUE(s.conn.exec("UPDATE accounts SET sync_state = 'idle', last_sync_at = 5 WHERE id = ?1", id));
  EXPECT_EQ(store::upsert_account(s.conn, "mock", "ann@example.com", std::nullopt).value(), id);
  auto accounts = store::list_accounts(s.conn).value();
  // MailStore's own account comes first, then the one added here.
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[1].id, id);
  EXPECT_EQ(accounts[1].provider, "mock");
  EXPECT_EQ(accounts[1].display_name, "Ann");
  EXPECT_EQ(accounts[1].sync_state, "idle");
  EXPECT_EQ(accounts[1].last_sync_at, 5);
  EXPECT_FALSE(accounts[0].display_name);
  EXPECT_FALSE(accounts[0].last_sync_at);
  store::upsert_account(s.conn, "mock", "ann@example.com", "Anna").value();
  EXPECT_EQ(store::list_accounts(s.conn)->at(1).display_name, "Anna");
}

// A grant is stored for the sender's address, not for the message. The lookup also wants the
// message in question to be verified, so one grant can answer differently for two messages from
// the same address.
TEST(ImageGrants, VerifiedSendersByAddressOrDomain) {
  MailStore s;
  auto msg = [&](const std::string& id, const std::string& from, bool verified) {
    auto r = s.add({.id = id, .thread = id, .date = 1, .labels = {"INBOX"}, .from = from});
    EXPECT_TRUE(s.conn.exec("UPDATE messages SET sender_verified = ?2 WHERE id = ?1", r.message_id, verified));
    return r.message_id;
  };
  const auto unverified = msg("u", "Ann <ann@example.com>", false);
  const auto verified = msg("v", "Ann <ann@example.com>", true);
  const auto no_sender = msg("n", "undisclosed-recipients:;", true);
  // Ingest lower-cases addresses fully, so grants and lookups meet on the same text beyond ASCII too.
  const auto accented = msg("x", "ÄNNE <ÄNNE@BÜRO.DE>", true);

  ASSERT_TRUE(store::allow_remote_images(s.conn, unverified));
  // Granting twice succeeds and still leaves one row.
  ASSERT_TRUE(store::allow_remote_images(s.conn, unverified));
  EXPECT_EQ(s.conn.query_one<std::int64_t>("SELECT count(*) FROM image_allowlist").value(), 1);
  EXPECT_FALSE(store::is_image_allowed(s.conn, unverified).value()) << "an unverified sender never loads images";
  EXPECT_TRUE(store::is_image_allowed(s.conn, verified).value());
  EXPECT_FALSE(store::is_image_allowed(s.conn, no_sender).value());
  // Asking about an unknown message gives a plain no, while granting for it below is an error.
  EXPECT_FALSE(store::is_image_allowed(s.conn, 9999).value());
  for (auto id : {no_sender, std::int64_t{9999}}) {
    auto r = store::allow_remote_images(s.conn, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid input: the message has no sender");
  }

  EXPECT_FALSE(store::is_image_allowed(s.conn, accented).value());
  ASSERT_TRUE(store::allow_remote_images(s.conn, accented));
  EXPECT_EQ(s.conn.query_one<std::string>("SELECT sender FROM image_allowlist WHERE sender LIKE '%de'").value(),
            "änne@büro.de");
  EXPECT_TRUE(store::is_image_allowed(s.conn, accented).value());

  // A domain grant matches an address written in capitals.
  ASSERT_TRUE(s.conn.exec("DELETE FROM image_allowlist"));
  ASSERT_TRUE(s.conn.exec("INSERT INTO image_allowlist (account_id, sender, created_at) VALUES (?1, '@example.com', 0)",
                          s.account));
  // Written past ingest, which would have lower-cased it, so the lookup itself has to ignore case.
  ASSERT_TRUE(s.conn.exec("UPDATE messages SET from_email = 'Bob@EXAMPLE.com' WHERE id = ?1", verified));
  EXPECT_TRUE(store::is_image_allowed(s.conn, verified).value());
}
