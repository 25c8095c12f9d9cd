/*
 * Checks what replies and forwards derive from a stored message: recipients, subject, quoted text,
 * kept files, and the draft and outbox rows that result. The tests put a message in with add, in
 * places patch its columns by SQL so that exact bytes reach the code, then call compose::reply or
 * compose::forward and compare the returned draft. Two plain tests call date_text,
 * prefixed_subject and display directly, with no store behind them. The last test checks that a
 * refusal leaves neither a draft nor an outbox row.
 */
#include <gtest/gtest.h>

#include "compose/draft_attachments.h"
#include "compose/drafts.h"
#include "compose/fixture.h"
#include "compose/reply.h"

namespace vorlane {
namespace {

using compose::DraftAttachment;
using support::DraftsTest;
using support::Msg;

// 2024-03-05 14:07:59.999 UTC.
constexpr std::int64_t kMarch5 = 1'709'647'679'999;

EmailAddress addr(std::optional<std::string> name, std::string email) { return {std::move(name), std::move(email)}; }

TEST_F(DraftsTest, ReplyRecipientsFollowTheMessageWithoutTheOwnAddressOrRepeats) {
  struct Case {
    std::string name;
    Msg msg;
    bool all;
    std::vector<EmailAddress> to, cc;
  } cases[] = {
      {"reply-to address, without its name",
       {.from = "Ann <ann@example.com>", .extra_headers = "Reply-To: List <list@example.com>\r\n"},
       false,
       {addr(std::nullopt, "list@example.com")},
       {}},
      {"plain reply: the sender with its name, no Cc",
       {.from = "Ann <ann@example.com>", .to = "me@example.com, bo@example.com",
        .extra_headers = "Cc: cy@example.com\r\n"},
       false,
       {addr("Ann", "ann@example.com")},
       {}},
      {"reply-all: the own address gone in any case, To before Cc, first occurrence kept",
       {.from = "Ann <ann@example.com>", .to = "ME@Example.COM, Bo <bo@example.com>, ann@EXAMPLE.com",
        .extra_headers = "Cc: Cy <cy@example.com>, me@example.com, BO@example.com, cy@example.com\r\n"},
       true,
       {addr("Ann", "ann@example.com"), addr("Bo", "bo@example.com")},
       {addr("Cy", "cy@example.com")}},
      {"own sent message: to its recipients, not to oneself",
       {.from = "Me <ME@example.com>", .to = "Bo <bo@example.com>, Cy <cy@example.com>"},
       false,
       {addr("Bo", "bo@example.com"), addr("Cy", "cy@example.com")},
       {}},
      {"a display name holding , ; < > and quotes stays one recipient",
       {.from = "Ann <ann@example.com>",
        .to = R"("Doe, Jane" <jane@example.com>, "a;b <c> \"d\"" <abcd@example.com>, me@example.com)"},
       true,
       {addr("Ann", "ann@example.com"), addr("Doe, Jane", "jane@example.com"),
        addr(R"(a;b <c> "d")", "abcd@example.com")},
       {}},
  };
  int n = 0;
  for (auto& c : cases) {
    // The ids are new for each case (m1 and t1, then m2 and t2), so the thread compared below
    // belongs to that case alone.
    c.msg.id = "m" + std::to_string(++n);
    c.msg.thread = "t" + std::to_string(n);
    const auto [message, thread] = add(one, c.msg);
    auto d = compose::reply(ctx(), message, c.all);
    ASSERT_TRUE(d) << c.name << ": " << d.error().display();
    EXPECT_EQ(d->to, c.to) << c.name;
    EXPECT_EQ(d->cc, c.cc) << c.name;
    EXPECT_TRUE(d->bcc.empty()) << c.name;
    EXPECT_EQ(d->account_id, one) << c.name;
    EXPECT_EQ(d->thread_id, thread) << c.name;
    EXPECT_EQ(d->in_reply_to, message) << c.name;
    // The returned draft equals the stored one, so a caller can show it without reading it again.
    EXPECT_EQ(compose::get_draft(ctx(), d->id).value(), *d) << c.name;
  }
}

TEST_F(DraftsTest, ReplyDropsTheOwnAddressUnderFullUnicodeLowerCasing) {
  // Whichever form the account's first letter is kept in, C3 89 or C3 A9, one of the two own
  // addresses written below has the other. Lower-casing ASCII letters alone would leave that one
  // among the recipients.
  const std::int64_t emile = store::upsert_account(*ctx().write(), "mock", "\xC3\x89mile@example.com", std::nullopt)
                                 .value();  // Émile
  const auto [message, thread] = add(emile, {.id = "u1", .thread = "u1"});
  // Written as stored, so the letter case reaches reply unchanged: "ÉMILE@example.com", "émile@EXAMPLE.com".
  exec("UPDATE messages SET to_json = '[{\"name\":null,\"email\":\"\xC3\x89MILE@example.com\"}]', "
       "cc_json = '[{\"name\":null,\"email\":\"bo@example.com\"},"
       "{\"name\":null,\"email\":\"\xC3\xA9mile@EXAMPLE.com\"}]'");
  const auto d = compose::reply(ctx(), message, true).value();
  EXPECT_EQ(d.account_id, emile);
  EXPECT_EQ(d.to, std::vector{addr("Ann", "ann@example.com")});
  EXPECT_EQ(d.cc, std::vector{addr(std::nullopt, "bo@example.com")});
}

TEST_F(DraftsTest, ReplyQuotesTheTextUnderTheDateAndSender) {
  // The receive time of 1 ms would read 1970-01-01 00:00, so the date expected below has to come
  // from the Date header.
  const auto [message, thread] =
      add(one, {.id = "q1", .thread = "q1", .date = 1, .subject = "  Re: plans ", .from = "Ada <ada@example.com>",
                .extra_headers = "Date: Tue, 05 Mar 2024 14:07:59 +0000\r\n"});
  exec("UPDATE messages SET body_text = 'line one' || char(13, 10) || 'line two' || char(10)");
  const auto d = compose::reply(ctx(), message, false).value();
  EXPECT_EQ(d.subject, "Re: plans");
  // CRLF ends a line just as LF does, and the LF at the end of the text leaves an empty last line,
  // which is quoted too.
  EXPECT_EQ(d.body_text, "\n\nOn 2024-03-05 14:07 UTC, Ada <ada@example.com> wrote:\n> line one\n> line two\n> \n");

  // No Date header: the provider's receive time dates it. An empty body quotes nothing.
  const auto [undated, t2] = add(one, {.id = "q2", .thread = "q2", .date = kMarch5, .from = "bo@example.com"});
  exec("UPDATE messages SET body_text = '' WHERE id = " + std::to_string(undated));
  EXPECT_EQ(compose::reply(ctx(), undated, false).value().body_text,
            "\n\nOn 2024-03-05 14:07 UTC, bo@example.com wrote:\n");
}

// Seconds are cut, not rounded: kMarch5 is 59.999 seconds into its minute and still reads 14:07.
// The year 2000 row covers a century year that has a 29 February.
TEST(ReplyText, DatesAreUtcMinutesOfTheProlepticCalendar) {
  struct Case {
    std::int64_t ms;
    std::string_view text;
  } cases[] = {
      {kMarch5, "2024-03-05 14:07 UTC"},
      {0, "1970-01-01 00:00 UTC"},
      {-1, "1969-12-31 23:59 UTC"},  // floored, not truncated toward the epoch
      {951'782'400'000, "2000-02-29 00:00 UTC"},
      {-62'135'596'800'000, "0001-01-01 00:00 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(compose::date_text(c.ms), c.text) << c.ms;
}

// A subject that already starts with the prefix and a colon keeps it as written, in whatever
// letter case, and Fw: counts as Fwd:. The colon decides, so Fwdx still gets a prefix. Re: does
// not stand in for Fwd:, nor the reverse.
TEST(ReplyText, SubjectsGetOnePrefix) {
  struct Case {
    std::string_view prefix, subject, want;
  } cases[] = {
      {"Re", "  Re: plans ", "Re: plans"},
      {"Re", "re: lunch", "re: lunch"},
      {"Re", "RE:x", "RE:x"},
      {"Re", "Fwd: deck", "Re: Fwd: deck"},
      {"Re", "", "Re: "},
      {"Re", "\xC2\xA0Hi\xE3\x80\x80", "Re: Hi"},  // Unicode white space trimmed
      {"Fwd", "Fw: deck", "Fw: deck"},
      {"Fwd", "FW: Offer", "FW: Offer"},
      {"Fwd", "fwd:x", "fwd:x"},
      {"Fwd", "Budget", "Fwd: Budget"},
      {"Fwd", "Re: x", "Fwd: Re: x"},
      {"Fwd", "Fwdx", "Fwd: Fwdx"},
  };
  for (const auto& c : cases) EXPECT_EQ(compose::prefixed_subject(c.prefix, c.subject), c.want) << c.subject;
  // An empty name is not a missing one: it still brings the space and the angle brackets.
  EXPECT_EQ(compose::display(addr("", "a@x")), " <a@x>");
  EXPECT_EQ(compose::display(addr(std::nullopt, "a@x")), "a@x");
}

TEST_F(DraftsTest, ForwardCarriesTheTextAndTheFileAttachmentsInIdOrder) {
  const auto [message, thread] = add(two, {.id = "f1", .thread = "f1", .date = kMarch5, .subject = "Budget",
                                           .from = "Ada <ada@example.com>",
                                           .to = "Bo <bo@example.com>, cy@example.com",
                                           .extra_headers = "Cc: dee@example.com\r\n"});
  exec("UPDATE messages SET body_text = 'Numbers' || char(13, 10) || 'attached.' WHERE id = " +
       std::to_string(message));
  std::vector<std::int64_t> files;
  // The names run against the ids, b.pdf before a.xlsx, so an order by name would show; logo.png
  // is inline and has to be left out of the kept files.
  for (auto [name, is_inline] : {std::pair{"b.pdf", 0}, {"logo.png", 1}, {"a.xlsx", 0}})
    files.push_back(ctx().write()->insert("INSERT INTO attachments (message_id, provider_attachment_id, filename, "
                                          "mime_type, inline) VALUES (?1, ?2, ?2, 'x/y', ?3)",
                                          message, name, is_inline).value());

  const auto d = compose::forward(ctx(), message).value();
  EXPECT_EQ(d.account_id, two);
  EXPECT_EQ(d.thread_id, thread);
  EXPECT_EQ(d.in_reply_to, message);
  EXPECT_TRUE(d.to.empty() && d.cc.empty() && d.bcc.empty());
  EXPECT_EQ(d.subject, "Fwd: Budget");
  // The original text follows its header block unquoted and keeps its CRLF, unlike in a reply. The
  // message's Cc gets no line in the block.
  EXPECT_EQ(d.body_text,
            "\n\n---------- Forwarded message ---------\nFrom: Ada <ada@example.com>\nDate: 2024-03-05 14:07 UTC\n"
            "Subject: Budget\nTo: Bo <bo@example.com>, cy@example.com\n\nNumbers\r\nattached.");
  EXPECT_EQ(d.kept_attachments, (std::vector<std::string>{"b.pdf", "a.xlsx"}));
  // The draft row refers to the kept files by attachment row id; files[1] is the inline logo.
  EXPECT_EQ(ctx().read()->query_one<std::string>("SELECT attachments_json FROM drafts").value(),
            compose::attachments_json({{DraftAttachment::Forwarded{files[0]}}, {DraftAttachment::Forwarded{files[2]}}}));
  EXPECT_EQ(outbox(), std::vector<std::string>{"draft_upsert:pending"});

  // With no To list the line stays, empty.
  exec("UPDATE messages SET to_json = '[]'");
  EXPECT_NE(compose::forward(ctx(), message).value().body_text.find("\nTo: \n\n"), std::string::npos);
}

TEST_F(DraftsTest, NothingIsWrittenForAMessageNotFetchedOrMissing) {
  const auto [message, thread] = add(one, {.id = "p1", .thread = "p1"});
  // With this flag set the stored text is not complete yet, so reply, reply-all and forward all
  // refuse rather than quote it.
  exec("UPDATE messages SET body_pending = 1");
  const std::string copying =
      "invalid input: the text of this message is still being copied; try again in a moment";
  EXPECT_EQ(compose::reply(ctx(), message, false).error().display(), copying);
  EXPECT_EQ(compose::reply(ctx(), message, true).error().display(), copying);
  EXPECT_EQ(compose::forward(ctx(), message).error().display(), copying);
  EXPECT_EQ(compose::reply(ctx(), 9999, false).error().display(), "not found: message 9999");
  EXPECT_EQ(compose::forward(ctx(), 9999).error().display(), "not found: message 9999");
  EXPECT_EQ(count("SELECT count(*) FROM drafts"), 0);
  EXPECT_TRUE(outbox().empty());
}

}  // namespace
}  // namespace vorlane
