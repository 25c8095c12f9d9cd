/*
 * Checks the facts and yes-or-no signals that triage draws from a message. The first tests call
 * the text helpers on plain strings; the rest store mail, read it with load() and pass the result
 * to compute() together with the sender's history. Each stored case has a thread of its own, so
 * that facts about a thread do not leak from one to the next.
 */
#include <gtest/gtest.h>

#include "actions/fixture.h"
#include "triage/examples.h"
#include "triage/signals.h"

using namespace vorlane;
namespace sig = triage::signals;

namespace {

TEST(TriageSignals, NoreplyAndReceiptWords) {
  // The part before the @ is what matters. Case and the separators - _ . make no difference, more
  // text may follow the word, and a bare word without a domain counts too.
  for (const char* a : {"noreply", "No-Reply@x.com", "do_not_reply@x.com", "MAILER-DAEMON@x.com",
                        "noreply-billing@x.com", "no.reply@x.com", "alerts@x.com", "donotreply123@x.com"})
    EXPECT_TRUE(sig::is_noreply(a)) << a;
  // "noreply" in the domain does not count, nor does a known word that has something in front of
  // it, as in my-alerts.
  for (const char* a : {"reply@x.com", "news@x.com", "notice@x.com", "ann@noreply.com", "my-alerts@x.com"})
    EXPECT_FALSE(sig::is_noreply(a)) << a;

  // Words match in any case. A # needs at least three digits right after it, and the search goes
  // on after a number that is too short: #12 fails, #123 matches.
  for (const char* s : {"Your Order has shipped", "Ticket #12345", "RECEIPT", "Zahlung: Rechnung/invoice",
                        "bill", "Re: #007x", "a #12 and #123"})
    EXPECT_TRUE(sig::is_receipt_subject(s)) << s;
  // Words must stand alone, so "Receipts2024" and "ordering" fail, as does a # followed by a
  // space.
  for (const char* s : {"Receipts2024", "Ticket #12", "Ticket # 123", "ordering", "", "#"})
    EXPECT_FALSE(sig::is_receipt_subject(s)) << s;
}

TEST(TriageSignals, EmbedTextAndAddressLists) {
  EXPECT_EQ(sig::embed_text("Ann", "ann@x.com", "Hi", "Body"), "Ann ann@x.com\nHi\nBody");
  const std::string ascii(1500, 'a');
  // Empty parts keep their separators, so the text still starts with a space and two newlines.
  EXPECT_EQ(sig::embed_text("", "", "", ascii), " \n\n" + std::string(1000, 'a'));
  std::string wide;
  // 1200 characters in 2400 bytes: a limit counted in bytes would cut this text in another place
  // than one counted in characters.
  for (int i = 0; i < 1200; ++i) wide += "\xC3\xA9";  // é, two bytes each
  const auto cut = sig::embed_text("", "", "", wide);
  EXPECT_TRUE(cut == " \n\n" + wide.substr(0, 2000));  // 1000 characters, 2000 bytes

  // A null name does no harm, and lowercasing goes beyond ASCII: É becomes é.
  EXPECT_EQ(sig::emails(R"([{"name":null,"email":"Ann@X.com"},{"name":"B","email":"ÉVA@x.com"}])"),
            (std::vector<std::string>{"ann@x.com", "éva@x.com"}));
  EXPECT_TRUE(sig::emails("not json").empty());
}

class SignalsFromStore : public support::ActionsTest {};

TEST_F(SignalsFromStore, LoadAndCompute) {
  struct Case {
    const char* name;
    support::Msg msg;
    // The complete list of signals that are on; the loop below requires all others to be off.
    std::vector<sig::Signal> on;
  };
  const auto hdr = [](const char* h) { return std::string(h); };
  // Being in Cc alone is a middle case: it gives neither kSentDirectly nor kNotAddressed. A
  // Precedence header only counts as bulk for certain values, so "first-class" sets nothing.
  const std::vector<Case> cases = {
      {"plain mail to me", {.id = "a", .thread = "ta"}, {sig::kSentDirectly}},
      {"bulk list mail, me only in Cc",
       {.id = "b", .thread = "tb", .to = "list@x.com",
        .extra_headers = hdr("Cc: me@example.com\r\nPrecedence: Bulk\r\n"
                                                         "List-Unsubscribe: <mailto:u@x.com>\r\n")},
       {sig::kUnsubscribeHeader, sig::kBulk}},
      {"precedence with other words, not addressed to me",
       {.id = "c", .thread = "tc", .to = "list@x.com", .extra_headers = hdr("Precedence: first-class\r\n")},
       {sig::kNotAddressed}},
      {"a no-reply receipt",
       {.id = "d", .thread = "td", .subject = "Your receipt", .from = "Shop <no-reply@shop.com>"},
       {sig::kNoreplySender, sig::kReceiptSubject, sig::kSentDirectly}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = add({c.msg})[0];
    auto facts = sig::load(*ctx().read(), id);
    ASSERT_TRUE(facts) << facts.error().display();
    const auto s = sig::compute(*facts, facts->sender);
    for (std::size_t i = 0; i < sig::kSignalCount; ++i)
      EXPECT_EQ(s[i], std::find(c.on.begin(), c.on.end(), i) != c.on.end()) << sig::kSentences[i];
  }
  EXPECT_EQ(sig::load(*ctx().read(), 999).error().display(), "not found: message 999");
}

TEST_F(SignalsFromStore, FactsOfAThreadAndTheSendersHistory) {
  // m2 comes from the account's own address in the same thread, which is what makes
  // replied_in_thread true for m1.
  const auto ids = add({{.id = "m1", .thread = "t1", .date = 1, .subject = "Invite",
                         .from = "Ann <Ann@Example.com>", .to = "other@example.com",
                         .extra_headers = "In-Reply-To: <x@y>\r\n"},
                        {.id = "m2", .thread = "t1", .date = 2, .from = "me@example.com"}});
  {
    auto db = ctx().write();
    // The upper-case .ICS must still be recognised as a calendar file, even with a PDF beside it.
    ASSERT_TRUE(db->exec("UPDATE messages SET attachment_names = 'Invite.ICS report.pdf', has_attachments = 1 "
                         "WHERE id = ?1",
                         ids[0]));
    ASSERT_TRUE(triage::record_example(*db, ids[0], triage::source::kStar, std::nullopt));
  }
  auto f = sig::load(*ctx().read(), ids[0]).value();
  EXPECT_EQ(f.sender_email, "ann@example.com");
  EXPECT_EQ(f.account_email, "me@example.com");
  EXPECT_TRUE(f.replied_in_thread);
  EXPECT_TRUE(f.calendar);
  // The angle brackets of the header are gone.
  EXPECT_EQ(f.in_reply_to, "x@y");
  EXPECT_EQ(f.embed_text, "Ann ann@example.com\nInvite\nBody text.\r\n");
  // The star recorded above is the sender's whole history; the other fields keep their defaults.
  EXPECT_EQ(f.sender, (sig::SenderHistory{.starred = 1}));
  const auto s = sig::compute(f, f.sender);
  EXPECT_TRUE(s[sig::kCalendar]);
  EXPECT_FALSE(s[sig::kAttachment]);  // the invitation is the attachment
  EXPECT_TRUE(s[sig::kStarred]);
  EXPECT_TRUE(s[sig::kNotAddressed]);
  EXPECT_FALSE(s[sig::kSentDirectly]);
  // An unknown sender gives an empty history, not an error.
  EXPECT_EQ(sig::sender(*ctx().read(), account, "nobody@x.com").value(), sig::SenderHistory{});
}

}  // namespace
