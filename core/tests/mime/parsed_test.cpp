/*
 * Pins down what Parsed::from_raw takes out of a message and how mime::fetch_attachment finds the
 * same attachments again. One rich message, kRich, serves the tests of headers, numbering and
 * threads, while tables of small messages cover one oddity per row. The parse helper turns a
 * refusal into a test failure, so tests that expect a refusal call from_raw themselves. Attachment
 * ids are positions in the parsed list, which is why parsing and fetching are so often checked
 * side by side. The later tests deal with single rules: snippets, raw headers, precedence and
 * sender verification.
 */
#include "mime/parsed.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/text.h"

namespace vorlane::store::ingest {
namespace {

// Expects bare LF; a CRLF already present would become CR CR LF.
std::string crlf(std::string s) { return std::regex_replace(s, std::regex("\n"), "\r\n"); }

// After a refusal the test carries on with a default Parsed instead of dereferencing an error, so
// later checks may fail as well.
Parsed parse(const std::string& raw) {
  auto p = Parsed::from_raw(raw);
  EXPECT_TRUE(p.has_value()) << raw;
  return p ? *p : Parsed{};
}

// A message as a common mail program writes it: a plain and an HTML alternative (the HTML with an
// inline image), then a file, a forwarded message and an unnamed text attachment.
const std::string kRich = crlf(R"(From: "Ann Example" <Ann@Example.COM>
To: bob@example.org, Grp: "Carl" <carl@x.test>, ;
Cc: =?utf-8?q?J=C3=BCrgen?= <JUERGEN@x.test>
Bcc: hidden@x.test
Subject: =?iso-8859-1?q?Caf=E9?= =?utf-8?b?4oKs?= report
Date: Tue, 1 Jul 2003 10:52:37 +0200
Message-ID: <abc@x.test>
In-Reply-To: <p1@x.test> <p2@x.test>
References: <r1@x.test>
 <r2@x.test>
Reply-To: Someone <Reply@X.Test>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="m"

--m
Content-Type: multipart/alternative; boundary="a"

--a
Content-Type: text/plain; charset=iso-8859-1
Content-Transfer-Encoding: quoted-printable

Bonjour caf=E9,
> quoted
--a
Content-Type: multipart/related; boundary="r"

--r
Content-Type: text/html; charset=utf-8
Content-Transfer-Encoding: quoted-printable

<p>Bonjour <img src=3D"cid:logo@x"></p>
--r
Content-Type: image/png
Content-ID: <logo@x>
Content-Disposition: inline
Content-Transfer-Encoding: base64

iVBORw0KGgo=
--r--
--a--
--m
Content-Type: application/pdf; name="report.pdf"
Content-Disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf
Content-Transfer-Encoding: base64

JVBERi0xLjQK
--m
Content-Type: message/rfc822

From: x@y.test
Subject: inner

inner body
--m
Content-Type: TEXT/Plain
Content-Disposition: attachment

notes
--m--
)");

TEST(Parse, ReadsHeadersAddressesAndBodies) {
  const Parsed p = parse(kRich);
  // 10:52:37 at +0200 is 08:52:37 UTC, given in milliseconds.
  EXPECT_EQ(p.date, 1057049557000);
  // The two encoded words use different charsets. The space between them vanishes, as it only
  // separates them, while the one before "report" stays.
  EXPECT_EQ(p.subject, "Caf\xC3\xA9\xE2\x82\xAC report");
  // The address is lower-cased, the display name keeps its case.
  EXPECT_EQ(p.from, (EmailAddress{"Ann Example", "ann@example.com"}));
  // The group is flattened to its member: its name "Grp" is lost, and the empty place after the
  // comma adds no recipient.
  EXPECT_EQ(p.to, (std::vector<EmailAddress>{{std::nullopt, "bob@example.org"}, {"Carl", "carl@x.test"}}));
  EXPECT_EQ(p.cc, (std::vector<EmailAddress>{{"J\xC3\xBCrgen", "juergen@x.test"}}));
  // Name and address are joined in the order From, To, Cc. Bob has no name, and its empty place
  // leaves the two spaces. The Bcc address does not appear.
  EXPECT_EQ(p.addresses, "Ann Example ann@example.com  bob@example.org Carl carl@x.test J\xC3\xBCrgen juergen@x.test");
  EXPECT_EQ(p.rfc_message_id, "abc@x.test");
  // The header holds two ids and only the first is kept, whereas References keeps all of its ids,
  // joined by spaces.
  EXPECT_EQ(p.in_reply_to, "p1@x.test");
  EXPECT_EQ(p.references_ids, "r1@x.test r2@x.test");
  EXPECT_EQ(p.reply_to, "reply@x.test");
  // The quoted line stays in the body but is left out of the snippet below. The line break before
  // the boundary belongs to the boundary, so the text does not end in one.
  EXPECT_EQ(p.body_text, "Bonjour caf\xC3\xA9,\r\n> quoted");
  EXPECT_EQ(p.snippet, "Bonjour caf\xC3\xA9,");
  EXPECT_EQ(p.body_html, "<p>Bonjour <img src=\"cid:logo@x\"></p>");
  EXPECT_FALSE(p.has_calendar);
  // The HTML alternative says nothing the plain one lacks; only the attached message adds text.
  EXPECT_EQ(p.search_text, "inner body");
}

TEST(Parse, NumbersAttachmentsInlineOnesIncludedAndFetchesThemBack) {
  const Parsed p = parse(kRich);
  // Numbers run in document order across all levels: the inline image deep inside comes first. A
  // part without a name is called "attachment", and for the PDF the encoded filename* wins over
  // the plain name parameter. The size of the forwarded message is copied from the result, so this
  // comparison proves nothing about it; the check after it sets a lower bound.
  const std::vector<ParsedAttachment> want = {
      {"attachment", "image/png", "logo@x", 8, true},
      {"r\xC3\xA9sum\xC3\xA9.pdf", "application/pdf", std::nullopt, 9, false},
      {"attachment", "message/rfc822", std::nullopt, p.attachments.size() > 2 ? p.attachments[2].size : 0, false},
      {"attachment", "text/plain", std::nullopt, 5, false},
  };
  EXPECT_EQ(p.attachments, want);
  EXPECT_GT(p.attachments.at(2).size, 30u);
  // Three names for four attachments: the inline image is not among them.
  EXPECT_EQ(p.attachment_names, "r\xC3\xA9sum\xC3\xA9.pdf attachment attachment");

  for (std::size_t i = 0; i < want.size(); ++i) {
    auto got = mime::fetch_attachment(kRich, mime::attachment_id(i));
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->filename, want[i].filename);
    EXPECT_EQ(got->mime_type, want[i].mime_type);
    EXPECT_EQ(got->data.size(), p.attachments[i].size) << i;
  }
  EXPECT_EQ(mime::fetch_attachment(kRich, "att1")->data, "%PDF-1.4\n");
  EXPECT_EQ(mime::fetch_attachment(kRich, "att0")->data, "\x89PNG\r\n\x1A\n");
  EXPECT_TRUE(mime::fetch_attachment(kRich, "att2")->data.starts_with("From: x@y.test"));
  // A plus sign before the digits is accepted, so this is the same as "att3".
  EXPECT_EQ(mime::fetch_attachment(kRich, "att+3")->data, "notes");
  // The last valid index is 3, so "att4" is one too far. The long number must not wrap round to a
  // valid index. The others fail on form: wrong prefix or case, no digits, a minus sign or
  // trailing characters. The error repeats the id as given.
  for (const char* id : {"att4", "att99999999999999999999999", "attachment0", "att", "att-1", "att+", "ATT0", "att0x"}) {
    auto r = mime::fetch_attachment(kRich, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), Error::not_found(std::string("attachment ") + id));
  }
  // An unreadable message is reported as such, not as a missing attachment.
  EXPECT_EQ(mime::fetch_attachment("", "att0").error(), Error::invalid_input("unparseable message"));
}

TEST(Parse, ThreadsParseIndependently) {
  const Parsed want = parse(kRich);
  std::vector<std::thread> threads;
  // One slot per thread, and each thread writes only its own, so no lock is needed. The counts are
  // compared after the join.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto p = Parsed::from_raw(kRich);
        auto a = mime::fetch_attachment(kRich, "att1");
        // The order matters: a failed parse or fetch must be caught before its value is read. The
        // fetch runs as well, so both entry points are exercised at the same time.
        if (!p || *p != want || !a || a->data != "%PDF-1.4\n") ++mismatches[t];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(Parse, ChoosesBodiesByStructure) {
  struct Case {
    const char* name;
    std::string raw;
    std::string text;
    // nullopt means that the message has no HTML body, which is not the same as an empty one.
    std::optional<std::string> html;
    // How many attachments are listed. A calendar part counts here as well as setting the flag, so
    // the invitation expects 1 and true.
    std::size_t attachments;
    bool calendar;
  } cases[] = {
      {"plain only", "Content-Type: text/plain\n\nhi", "hi", std::nullopt, 0, false},
      {"html only", "Content-Type: text/html\n\n<p>Hi <b>you</b></p><p>two</p>", "Hi you\n\ntwo",
       "<p>Hi <b>you</b></p><p>two</p>", 0, false},
      {"header only", "From: a@b.test\nSubject: s\n", "", std::nullopt, 0, false},
      {"header only, multipart declared", "Subject: s\nContent-Type: multipart/mixed; boundary=x\n", "",
       std::nullopt, 0, false},
      {"invitation beside the alternatives",
       "Content-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/plain\n\nplain\n"
       "--a\nContent-Type: text/html\n\n<i>rich</i>\n--a\nContent-Type: text/calendar; method=REQUEST\n\nBEGIN:VCALENDAR\n--a--\n",
       "plain", "<i>rich</i>", 1, true},
      {"top-level calendar", "Content-Type: Text/Calendar\n\nBEGIN:VCALENDAR", "", std::nullopt, 1, true},
      {"a named text part is a file",
       "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain; name=a.txt\n\nfile\n"
       "--m\nContent-Type: text/plain\n\nbody\n--m--\n",
       "body", std::nullopt, 1, false},  // a plain part standing in the HTML list is passed over
      {"related root chosen by start",
       "Content-Type: multipart/related; boundary=r; start=\"<root@x>\"\n\n--r\nContent-Type: image/gif\n\nGIF\n"
       "--r\nContent-Type: text/html\nContent-ID: <root@x>\n\n<b>root</b>\n--r--\n",
       "root", "<b>root</b>", 1, false},
      {"unknown charset label", "Content-Type: text/plain; charset=x-bogus\n\ncaf\xE9", "caf\xC3\xA9", std::nullopt, 0,
       false},
      {"base64 utf-16", "Content-Type: text/plain; charset=utf-16\nContent-Transfer-Encoding: base64\n\n//5oAGkA",
       "hi", std::nullopt, 0, false},
      {"broken base64 and qp", "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Transfer-Encoding: quoted-printable\n\n"
       "a=ZZb=\n--m\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\n!!!@@@\n--m--\n",
       "a=ZZb", std::nullopt, 1, false},
  };
  // Some rows need working out. In the UTF-16 row the Base64 gives FF FE 68 00 69 00, a
  // little-endian byte order mark and "hi". In the broken row "=ZZ" is no valid escape and stays,
  // the "=" at the line end is a soft break and goes, and the image with undecodable content is
  // still listed. Under the unknown charset the byte E9 is read as in Latin-1.
  for (const auto& c : cases) {
    const Parsed p = parse(c.raw);
    EXPECT_EQ(p.body_text, c.text) << c.name;
    EXPECT_EQ(p.body_html, c.html) << c.name;
    EXPECT_EQ(p.attachments.size(), c.attachments) << c.name;
    EXPECT_EQ(p.has_calendar, c.calendar) << c.name;
  }
}

TEST(Parse, DecodesEncodedWordsAndCharsetsInHeaders) {
  // The raw rows show how unlabelled bytes are read: E9 alone is not valid UTF-8 and is taken as
  // Latin-1, while C3 A9 is valid and stays as it is.
  struct Case {
    std::string header, subject;
  } cases[] = {
      {"=?ISO-2022-JP?B?GyRCJDMkcyRLJEEkTxsoQg==?=", "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF"},
      {"=?koi8-r?Q?=F0=D2=C9=D7=C5=D4?= all", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 all"},
      {"caf\xE9 raw latin-1", "caf\xC3\xA9 raw latin-1"},
      {"caf\xC3\xA9 raw utf-8", "caf\xC3\xA9 raw utf-8"},
      {"=?utf-8?q?broken=FF?= tail", "broken\xEF\xBF\xBD tail"},
      {"=?x-unknown?q?plain?=", "plain"},
      {"=?utf-8?b?not base64!?=", "=?utf-8?b?not base64!?="},
  };
  for (const auto& c : cases) {
    const Parsed p = parse("Subject: " + c.header + "\n\n");
    EXPECT_TRUE(text::is_utf8(p.subject)) << c.header;
    // For these three the exact result is left open, so the subjects in their rows are never
    // compared. The check for valid UTF-8 has already run.
    if (c.header.starts_with("=?utf-8?q?broken") || c.header.starts_with("=?x-unknown") ||
        c.header.starts_with("=?utf-8?b?not"))
      continue;  // only required to come out as valid text
    EXPECT_EQ(p.subject, c.subject) << c.header;
  }
  const Parsed p = parse(
      "Content-Type: application/octet-stream; name=\"=?utf-8?q?b=C3=A9b=C3=A9.jpg?=\"\n\nx");
  ASSERT_EQ(p.attachments.size(), 1u);
  // The literal is split because a "b" straight after "\xA9" would be read as another hex digit.
  EXPECT_EQ(p.attachments[0].filename, "b\xC3\xA9" "b\xC3\xA9.jpg");
}

TEST(Parse, DatesAndOddAddressHeaders) {
  // Midnight at -0100 is 01:00 UTC, thus 3600000 ms after the epoch.
  EXPECT_EQ(parse("Date: Thu, 01 Jan 1970 00:00:00 -0100\n\n").date, 3600000);
  // A date that cannot be read is missing, just like an absent header; it does not become zero.
  EXPECT_EQ(parse("Date: not a date\n\n").date, std::nullopt);
  EXPECT_EQ(parse("Subject: x\n\n").date, std::nullopt);

  // The sender is the first group member that has an address: "No Addr" with its empty brackets is
  // passed over.
  Parsed p = parse("From: Team: \"No Addr\" <>, \"Real\" <real@x.test>;\n\n");
  EXPECT_EQ(p.from, (EmailAddress{"Real", "real@x.test"}));
  p = parse("From: Undisclosed recipients:;\nTo: \"\" <E@X.test>\n\n");
  EXPECT_EQ(p.from, EmailAddress{});
  // The empty sender still takes its place in the joined text, which leaves a space at the front.
  EXPECT_TRUE(p.addresses.starts_with(" "));
  EXPECT_EQ(p.to.at(0).email, "e@x.test");

  // Lower-casing goes beyond ASCII: C3 84 becomes C3 A4. Doubled commas add no empty recipient.
  EXPECT_EQ(addrs("A <\xC3\x84@X.TEST>, , b@c.test"),
            (std::vector<EmailAddress>{{"A", "\xC3\xA4@x.test"}, {std::nullopt, "b@c.test"}}));
  EXPECT_TRUE(addrs("").empty());
}

// Mail from public test corpora that other readers take in stride.
TEST(Parse, ReadsMalformedRealMailAsCommonReadersDo) {
  // Used in three rows, because the same part is the body or a file depending on what stands
  // beside it: it is the body when no other one exists, and an attachment when a plain text body
  // is there.
  const std::string html_part = "Content-Type: text/html; name=x.html\nContent-Disposition: inline; filename=x.html\n\n<p>hi</p>";
  struct Case {
    const char* name;
    std::string raw;
    EmailAddress from;
    std::string text;
    std::optional<std::string> html;
    std::size_t attachments;
    // In the row with malformed ids a second "<" discards what was open, so "<bad <b@x>" gives
    // b@x. White space inside an id is removed, giving g@x, and the id inside the parenthesised
    // comment is skipped. An id without "@" is kept.
    std::optional<std::string> references;
    // Rows that leave this out still check something: they expect no date at all.
    std::optional<std::int64_t> date = std::nullopt;
    std::optional<std::string> first_attachment = std::nullopt;  // its decoded bytes
  } cases[] = {
      {"From of one encoded word", "From: =?UTF-8?B?SsO8cmdlbg==?=\n\nb", {"J\xC3\xBCrgen", ""}, "b", std::nullopt, 0,
       std::nullopt},
      {"From of encoded words", "From: =?utf-8?q?J=C3=BCrgen?=\n =?utf-8?q?_M=C3=BCller?=\n\nb",
       {"J\xC3\xBCrgen M\xC3\xBCller", ""}, "b", std::nullopt, 0, std::nullopt},
      {"name of a dot", "From: . <User@example.com>\n\nb", {".", "user@example.com"}, "b", std::nullopt, 0, std::nullopt},
      {"first header line continues nothing", " orphan\n\tand more\nFrom: a@b.test\n\nb", {std::nullopt, "a@b.test"}, "b",
       std::nullopt, 0, std::nullopt},
      {"only body an inline named html part", "From: a@b.test\n" + html_part, {std::nullopt, "a@b.test"}, "hi",
       "<p>hi</p>", 0, std::nullopt},
      {"inline named html beside an image",
       "From: a@b.test\nContent-Type: multipart/mixed; boundary=m\n\n--m\n" + html_part +
           "\n--m\nContent-Type: image/gif\n\nGIF\n--m\nContent-Type: text/plain; name=n.txt\n"
           "Content-Disposition: inline; filename=n.txt\n\nnotes\n--m--\n",
       {std::nullopt, "a@b.test"}, "hi", "<p>hi</p>", 2, std::nullopt},
      {"inline named html beside a body is a file",
       "From: a@b.test\nContent-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nbody\n--m\n" +
           html_part + "\n--m--\n",
       {std::nullopt, "a@b.test"}, "body", std::nullopt, 1, std::nullopt},
      {"malformed ids among References",
       "From: a@b.test\nReferences: <a@x> <bad <b@x> <no-at> <c@x>> <d@x@y>,<e@x> (c <f@x>) <g @\n x> <h@x>\n\nb",
       {std::nullopt, "a@b.test"}, "b", std::nullopt, 0, "a@x b@x no-at c@x d@x@y e@x g@x h@x"},
      {"list archive From: the address spelt out, the name in a comment",
       "From: johnny at centos.org (Johnny Hughes)\n\nb", {"Johnny Hughes", "johnny at centos.org"}, "b", std::nullopt,
       0, std::nullopt},
      {"no blank line before the first boundary, at the top and in a part",
       "From: a@b.test\nContent-Type: multipart/mixed; boundary=m\n--m\n"
       "Content-Type: multipart/alternative; boundary=a\n--a\nContent-Type: text/plain\n\nplain\n--a\n"
       "Content-Type: text/html\n\n<p>rich</p>\n--a--\n--m\nContent-Type: image/gif; name=g.gif\n\nGIF\n--m--\n",
       {std::nullopt, "a@b.test"}, "plain", "<p>rich</p>", 1, std::nullopt},
      {"plain text declared base64",
       "From: a@b.test\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\nHello, this is text.\n",
       {std::nullopt, "a@b.test"}, "Hello, this is text.\n", std::nullopt, 0, std::nullopt},
      {"base64 attachment whose last group is cut short",
       "From: a@b.test\nContent-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nb\n--m\n"
       "Content-Type: application/octet-stream; name=a.bin\nContent-Transfer-Encoding: base64\n\n"
       "aGVsbG8g\nd29ybGQ\n--m--\n",
       {std::nullopt, "a@b.test"}, "b", std::nullopt, 1, std::nullopt, std::nullopt, "hello world"},
      {"afternoon written with PM", "From: a@b.test\nDate: Mon, 5 Jun 2006 06:09:22 PM EDT\n\nb",
       {std::nullopt, "a@b.test"}, "b", std::nullopt, 0, std::nullopt, 1149545362000},
  };
  // In the row with PM, 06:09:22 becomes 18:09:22, and EDT is four hours behind UTC, which makes
  // 22:09:22 UTC. In the row with the short last group, "ybGQ" lacks nothing but the padding after
  // "GQ", and the final bytes must not be lost.
  for (const auto& c : cases) {
    const Parsed p = parse(c.raw);
    EXPECT_EQ(p.from, c.from) << c.name;
    EXPECT_EQ(p.body_text, c.text) << c.name;
    EXPECT_EQ(p.body_html, c.html) << c.name;
    EXPECT_EQ(p.attachments.size(), c.attachments) << c.name;
    EXPECT_EQ(p.references_ids, c.references) << c.name;
    EXPECT_EQ(p.date, c.date) << c.name;
    // The size from the parse and the bytes from the fetch are compared with the same expected
    // text, so neither can be wrong unnoticed.
    if (c.first_attachment) {
      EXPECT_EQ(mime::fetch_attachment(c.raw, "att0")->data, *c.first_attachment) << c.name;
      EXPECT_EQ(p.attachments.at(0).size, c.first_attachment->size()) << c.name;
    }
    // The attachment numbering agrees with what fetch resolves.
    EXPECT_EQ(mime::fetch_attachment(c.raw, mime::attachment_id(c.attachments)).error().kind(), Error::Kind::NotFound)
        << c.name;
  }
  // Row 5 is the inline HTML beside an image. The HTML became the body, so the image is att0 and
  // the inline text file att1. A row inserted before it would shift the index.
  EXPECT_EQ(mime::fetch_attachment(cases[5].raw, "att1")->data, "notes");
  // The first id is never closed, so the next "<" starts afresh.
  EXPECT_EQ(parse("In-Reply-To: <a@x <p@x> junk\n\n").in_reply_to, "p@x");
  // In a recipient list an encoded word without an address is dropped, whereas a From header made
  // of one keeps it as a name with an empty address.
  EXPECT_EQ(addrs("[ext] Ann <a@x.test>, Grp: . <B@x.test>;, =?utf-8?q?no_address?="),
            (std::vector<EmailAddress>{{"[ext] Ann", "a@x.test"}, {".", "b@x.test"}}));
}

// The size is counted from the encoded text, not decoded: it must equal the length of what fetching the
// attachment gives, however the Base64 is laid out.
TEST(Parse, AttachmentSizeIsTheDecodedLength) {
  struct Case {
    std::string name, encoding, content;
    // The expected length, or 0 to compare only with the fetched data.
    std::size_t bytes;
  } cases[] = {
      {"padded", "base64", "aGVsbG8gd29ybGQ=\n", 11},
      {"padded twice", "base64", "aGVsbG8gd29ybA==\n", 10},
      {"unpadded", "base64", "aGVsbG8gd29ybGQ\n", 11},
      {"a lone last character holds nothing", "base64", "aGVsbG8gd29ybGQhI\n", 12},
      {"wrapped at 76 with CRLF", "base64", std::string(76, 'A') + "\r\n" + std::string(76, 'A') + "\r\nAAAA\r\n", 117},
      {"wrapped, with spaces and junk after the first line", "base64", " aGVsbG8g\n d2\t9y!bGQ=\n", 11},
      {"padding inside, as concatenated pieces", "base64", "aGk=aGk=\n", 4},
      {"empty", "base64", "", 0},
      {"text declared Base64", "base64", "Hello, this is text.\n", 20},  // the newline before the boundary is not content
      {"quoted-printable", "quoted-printable", "caf=C3=A9 =\nsoft=3D break\n", 17},
      {"quoted-printable with CRLF and a broken escape", "quoted-printable", "a=ZZb=\r\nc=4\r\n", 0},
      {"7bit", "7bit", "plain bytes\n", 0},
  };
  // Four Base64 characters carry three bytes: the wrapped row has 76 + 76 + 4 = 156 characters,
  // thus 117 bytes. Line breaks, spaces and foreign characters do not count. A lone last character
  // holds six bits, too few for a byte, so 17 characters still give 12 bytes. Padding in the
  // middle ends one piece, and "aGk=" twice gives 2 + 2.
  for (const auto& c : cases) {
    // The content is followed directly by the boundary, so it must end in a line feed or be empty;
    // otherwise the boundary would not start a line.
    const std::string raw =
        "From: a@b.test\nContent-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nb\n--m\n"
        "Content-Type: application/octet-stream; name=a.bin\nContent-Transfer-Encoding: " +
        c.encoding + "\n\n" + c.content + "--m--\n";
    const Parsed p = parse(raw);
    ASSERT_EQ(p.attachments.size(), 1u) << c.name;
    const auto fetched = mime::fetch_attachment(raw, "att0");
    ASSERT_TRUE(fetched) << c.name;
    EXPECT_EQ(p.attachments[0].size, fetched->data.size()) << c.name;
    if (c.bytes) EXPECT_EQ(p.attachments[0].size, c.bytes) << c.name;
  }
}

TEST(Parse, UnparseableBytesGiveTheErrorAndTheStoredFallback) {
  // Empty input, text without a header and plain binary all lead to the same error.
  for (std::string raw : {std::string(), std::string("no header here\n\nbody"), std::string("\x01\x02\xff\xfe")}) {
    auto r = Parsed::from_raw(raw);
    ASSERT_FALSE(r) << raw;
    EXPECT_EQ(r.error(), Error::invalid_input("unparseable message"));
  }
  // The invalid byte becomes U+FFFD, written EF BF BD. The quoted line stays in the body but not
  // in the snippet, as for a readable message.
  const Parsed f = Parsed::unreadable("> hidden\nnot \xFFmail\n");
  EXPECT_EQ(f.subject, "This message could not be read.");
  EXPECT_EQ(f.body_text, "> hidden\nnot \xEF\xBF\xBDmail\n");
  EXPECT_EQ(f.snippet, "not \xEF\xBF\xBDmail");
  EXPECT_EQ(f.from, EmailAddress{});
  EXPECT_EQ(f.date, std::nullopt);
  EXPECT_TRUE(f.attachments.empty());
  EXPECT_FALSE(f.has_calendar || f.sender_verified);
  // The fallback body is cut to 64 KiB, so 70000 bytes come out as 65536.
  EXPECT_EQ(Parsed::unreadable(std::string(70000, 'x')).body_text.size(), 65536u);
}

TEST(Snippet, TakesWholeWordsOfUnquotedLines) {
  // Sized around the limit: 100 + 1 + 60 is 161 bytes and still fits, while 100 + 1 + 61 does not.
  const std::string a100(100, 'a'), b60(60, 'b'), b61(61, 'b');
  struct Case {
    std::string text, snippet;
  } cases[] = {
      {"Hello   world", "Hello world"},
      {"> quoted\n   > also quoted\nreal  text\r\n\n  \t \nmore", "real text more"},
      {"\xC2\xA0> quoted after a no-break space\nx", "x"},
      {"a>b is not a quote", "a>b is not a quote"},
      {std::string(200, 'x') + " short", ""},
      {a100 + " " + b60 + " c", a100 + " " + b60},  // reaches 161 bytes
      {a100 + " " + b61 + " c", a100},             // the first word that does not fit ends it
      {"&amp; <b>kept</b>", "&amp; <b>kept</b>"},
      {"", ""},
  };
  // A word is taken whole or not at all, so a first word of 200 bytes leaves the snippet empty,
  // even though a short one follows. Quoting is judged by the first character after the white
  // space, a no-break space included, so "a>b" is no quote. Entities and tags stay, since the
  // input is plain text.
  for (const auto& c : cases) EXPECT_EQ(snippet_of(c.text), c.snippet) << c.text;
}

// Each header line passed in must end in a line feed; the one added here makes the blank line that
// closes the block.
std::optional<std::string> header_of(const std::string& headers, std::string_view name) {
  auto m = mime::Message::parse(headers + "\n");
  EXPECT_TRUE(m);
  return raw_header(*m, name);
}

TEST(RawHeader, TakesTheLastOccurrenceUnfoldedAndUndecoded) {
  // Of two fields the later one counts, and names match in any letter case. The line break with
  // its tab and space shrinks to one space.
  EXPECT_EQ(header_of("List-Unsubscribe: <https://one>\nList-Unsubscribe: <https://two>,\n\t <mailto:u@x.test>\n",
                      "list-unsubscribe"),
            "<https://two>, <mailto:u@x.test>");
  // Encoded words are handed back as written, unlike in a parsed subject.
  EXPECT_EQ(header_of("X-Enc: =?utf-8?q?caf=C3=A9?=\n", "X-Enc"), "=?utf-8?q?caf=C3=A9?=");
  // A value of white space only, and one that is not valid UTF-8, count as missing.
  EXPECT_EQ(header_of("X-Empty:   \n", "X-Empty"), std::nullopt);
  EXPECT_EQ(header_of("X-Latin: caf\xE9\n", "X-Latin"), std::nullopt);
  EXPECT_EQ(header_of("Subject: s\n", "X-Missing"), std::nullopt);
}

TEST(Precedence, FromPrecedenceElseAutoSubmitted) {
  struct Case {
    std::string headers;
    std::optional<std::string> precedence;
  } cases[] = {
      {"Precedence: Bulk\nAuto-Submitted: auto-generated\n", "bulk"},
      {"Precedence:   LIST  \n", "list"},
      {"Precedence: \xC4\xB0MPORTANT\n", "i\xCC\x87mportant"},
      {"Auto-Submitted: No\n", std::nullopt},
      {"Auto-Submitted: auto-replied\n", "auto"},
      {"Auto-Submitted: no (comment)\n", "auto"},
      {"Precedence: \xFF\nAuto-Submitted: auto-generated\n", "auto"},
      {"Subject: s\n", std::nullopt},
  };
  // Precedence wins and is lower-cased by Unicode rules: C4 B0 becomes an "i" with a combining
  // dot. If its value is not valid text, Auto-Submitted decides instead. There just "no" in any
  // letter case means nothing automatic; "no (comment)" is not that exact value and gives "auto".
  for (const auto& c : cases) EXPECT_EQ(parse(c.headers + "\n").precedence, c.precedence) << c.headers;
}

TEST(SenderVerified, TrustsOnlyTheTopmostResultOfTheReceivingHost) {
  // The results follow a sender at example.com. To be verified, the first header must name the
  // host mx.google.com and report a DKIM or DMARC pass for exactly that domain.
  struct Case {
    std::string results;
    bool verified;
  } cases[] = {
      {"mx.google.com; dkim=pass header.i=@example.com header.s=s1", true},
      {"mx.google.com; dkim=pass header.i=@sub.example.com", false},
      {"mx.google.com; DMARC=PASS (p=NONE sp=NONE) header.from=example.com", true},
      {"mx.google.com; spf=pass smtp.mailfrom=example.com", false},
      {"mx.google.com; dkim=pass (good (nested) sig) header.d=example.com", true},
      {"MX.Google.COM 1; dkim=pass header.d=\"Example.COM\"", true},
      {"mx.google.com; dkim=pass header.i=x@other.test header.d=example.com", true},  // header.d before header.i
      {"mx.google.com; dkim=fail header.d=example.com", false},
      {"mx.google.com; dkim=pass header.d=example.com.evil.test", false},
      {"mx.google.com; dkim=neutral header.d=example.com; dmarc=pass header.from=example.com", true},
      {"mx.google.com (mx.google.com; dkim=pass header.d=example.com)", false},
      {"mx.google.com; dkim=pass header.d=example.com)(", true},
      {"evil.example; dkim=pass header.d=example.com", false},
      {"mx.google.com.evil.example; dkim=pass header.d=example.com", false},
      {"other.example; none\nAuthentication-Results: mx.google.com; dkim=pass header.d=example.com", false},
      {"mx.google.com; dkim=pass header.d=exampl\xE9.com", false},
  };
  // An SPF pass is not enough, and neither a subdomain nor a longer name that merely begins with
  // the domain matches. Comments are skipped even when nested, so a pass inside parentheses has no
  // effect. If both are given, header.d decides and not header.i. A neutral DKIM result does not
  // spoil a later DMARC pass. With two headers only the upper one is looked at, here one from
  // another host, so the pass below it is ignored.
  for (const auto& c : cases) {
    const Parsed p = parse("From: Ann <ann@Example.com>\nAuthentication-Results: " + c.results + "\n\n");
    EXPECT_EQ(p.sender_verified, c.verified) << c.results;
  }
  // A sender without "@" has no domain to compare, even if the result names the same word.
  EXPECT_FALSE(parse("From: nobody\nAuthentication-Results: mx.google.com; dkim=pass header.d=nobody\n\n").sender_verified);
  EXPECT_FALSE(parse("From: a@example.com\n\n").sender_verified);
}

}  // namespace
}  // namespace vorlane::store::ingest
