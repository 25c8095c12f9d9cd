/*
 * Builds mail from Outgoing values and reads it back by separate routes: the raw text for header
 * names and stray line breaks, the GMime tree for the structure, and Parsed with fetch_attachment
 * for what a reader of the mail gets. The tests that build start from base, a small message with a
 * sender and a body but no recipient, and change their own copy. Most checks are therefore round
 * trips, where a value put into Outgoing must come back equal or in its stated replacement form.
 * Refused input is compared by its error, since build_message then gives no message at all.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "mime/gmime_parts.h"
#include "mime/mime.h"
#include "mime/parsed.h"
#include "support/temp_dir.h"

namespace vorlane::mime {
namespace {

using store::ingest::Parsed;

// The temporary stream closes at the end of the statement, so the bytes are on file before a build
// reads them. Binary mode keeps CR, LF and NUL as given.
void write_file(const std::filesystem::path& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Header field names of the top-level header block, in order.
std::vector<std::string> header_names(std::string_view raw) {
  std::vector<std::string> names;
  // Cuts at the blank line, so header lines inside MIME parts are not counted. The cut also takes
  // the CRLF of the last field.
  raw = raw.substr(0, raw.find("\r\n\r\n"));
  for (std::size_t pos = 0; pos < raw.size();) {
    // The last line has no CRLF left, so find gives npos and min turns it into the end of the
    // text; adding 2 then ends the loop.
    const auto eol = std::min(raw.find("\r\n", pos), raw.size());
    const auto line = raw.substr(pos, eol - pos);
    // A line that starts with a space or tab continues the field above and gives no name. Text
    // that escapes from a value onto a line of its own would show up here as an extra name.
    if (!line.starts_with(' ') && !line.starts_with('\t')) names.emplace_back(line.substr(0, line.find(':')));
    pos = eol + 2;
  }
  return names;
}

// The MIME tree as GMime reads it back: "multipart/x(child,child)" or a leaf's type.
std::string shape(GMimeObject* part) {
  // GMime hands over a newly allocated string, hence the copy into out and the g_free.
  char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(part));
  std::string out = type;
  g_free(type);
  if (GMIME_IS_MULTIPART(part)) {
    out += '(';
    const int n = g_mime_multipart_get_count(GMIME_MULTIPART(part));
    // Recurses into each child, so a multipart inside a multipart shows as nested parentheses.
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + shape(g_mime_multipart_get_part(GMIME_MULTIPART(part), i));
    out += ')';
  }
  return out;
}

// The value of the one `name` field, white space made single and trimmed.
std::string header(const Message& m, std::string_view name) {
  // raw_header answers with one value even when a field occurs twice, so the count is checked
  // first.
  EXPECT_EQ(m.raw_headers(name).size(), 1u) << name;
  return store::ingest::raw_header(m, name).value_or("<none>");
}

// The text ends its lines with a bare LF on purpose: the tests expect CRLF after the round trip.
// No recipient and no answered message are set, so a test that needs To or threading headers must
// add them.
Outgoing base() {
  Outgoing m;
  m.from_name = "Ann Example";
  m.from = "ann@example.com";
  m.subject = "Plans";
  m.date_secs = 1709647679;  // Tue, 05 Mar 2024 14:07:59 +0000
  m.message_id = "id1@example.com";
  m.text = "Hello,\nsee you.\n";
  return m;
}

TEST(BuildMessage, HeadersInOrderAndBodyStructureReadBackByGMime) {
  support::TempDir dir;
  const auto pdf = dir.path() / "Scan.PDF";
  // The length is given because the literal holds a NUL, at which the plain constructor would stop
  // after "%PDF". With the NUL, CRLF and two bytes above 0x7F it comes to 17.
  const std::string pdf_bytes = std::string("%PDF\0\r\n\x80\xff binary\n", 17);
  write_file(pdf, pdf_bytes);

  const std::vector<std::string> common{"From", "Subject", "Date", "Message-ID"};
  // The four common fields come first in every message; a case names only what follows them, in
  // the order it must appear.
  auto with = [&](std::vector<std::string> more) {
    auto names = common;
    names.insert(names.end(), more.begin(), more.end());
    return names;
  };

  struct Case {
    const char* what;
    Outgoing message;
    std::vector<std::string> headers;
    std::string shape;
  };
  std::vector<Case> cases;
  {
    // Bcc alone, an empty subject, and references without an answered message: no threading headers.
    auto m = base();
    m.bcc = {{std::nullopt, "hidden@example.org"}};
    m.subject = "";
    m.references = {"m1@x"};
    cases.push_back({"text only", m, with({"Bcc", "MIME-Version", "Content-Type"}),
                     "text/plain"});
  }
  {
    // Recipients with and without a display name are mixed, so nullopt must come back as nullopt
    // and not as an empty name.
    auto m = base();
    m.to = {{"Bob", "bob@example.org"}};
    m.cc = {{std::nullopt, "carl@example.org"}};
    m.bcc = {{"Dee", "dee@example.org"}};
    m.html = "<p>Hello</p>";
    m.in_reply_to = "m2@x";
    m.references = {"m1@x", "m2@x"};
    cases.push_back({"reply with HTML", m,
                     with({"To", "Cc", "Bcc", "In-Reply-To", "References", "MIME-Version", "Content-Type"}),
                     "multipart/alternative(text/plain,text/html)"});
  }
  {
    auto m = base();
    m.to = {{"Bob", "bob@example.org"}};
    m.html = "<p>Hello</p>";
    // One attachment is a path, whose name and type are worked out from the file, the other brings
    // its name, type and bytes along.
    m.attachments = {pdf, AttachmentContent{"notes.txt", "text/plain", "line one\r\nline two\r\n"}};
    // The two bodies stay together in one alternative, which is the first child of the mixed part;
    // the attachments follow in list order.
    cases.push_back({"attachments", m, with({"To", "MIME-Version", "Content-Type"}),
                     "multipart/mixed(multipart/alternative(text/plain,text/html),application/pdf,text/plain)"});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto raw = build_message(c.message);
    ASSERT_TRUE(raw) << raw.error().display();
    EXPECT_EQ(header_names(*raw), c.headers) << *raw;

    auto msg = Message::parse(*raw);
    ASSERT_TRUE(msg);
    EXPECT_EQ(shape(g_mime_message_get_mime_part(msg->gmime())), c.shape);
    EXPECT_EQ(header(*msg, "Date"), "Tue, 05 Mar 2024 14:07:59 +0000");
    EXPECT_EQ(header(*msg, "MIME-Version"), "1.0");

    // From here on the message is judged by the parser used for incoming mail, so writer and
    // reader must agree.
    const auto p = Parsed::from_raw(*raw);
    ASSERT_TRUE(p);
    const auto& m = c.message;
    EXPECT_EQ(p->from, (EmailAddress{"Ann Example", "ann@example.com"}));
    EXPECT_EQ(p->subject, m.subject);
    EXPECT_EQ(p->rfc_message_id, m.message_id);
    EXPECT_EQ(p->to, m.to);
    EXPECT_EQ(p->cc, m.cc);
    if (!m.bcc.empty()) {
      // Bcc is read from the header itself. The guard is needed because header reports a failure
      // when the field is absent.
      EXPECT_EQ(store::ingest::addrs(header(*msg, "Bcc")), m.bcc);
    }
    EXPECT_EQ(p->body_text, "Hello,\r\nsee you.\r\n");
    EXPECT_EQ(p->body_html, m.html);
    EXPECT_EQ(p->in_reply_to, m.in_reply_to);
    if (m.in_reply_to) {
      EXPECT_EQ(header(*msg, "In-Reply-To"), "<m2@x>");
      // Ids are held without angle brackets; the writer adds them and puts one space between ids.
      EXPECT_EQ(header(*msg, "References"), "<m1@x> <m2@x>");
    }
    // The first case has references but answers nothing, so neither field may appear.
    EXPECT_EQ(p->references_ids.has_value(), m.in_reply_to.has_value());
  }

  // The attachments come back in order with their names, types and exact bytes.
  const auto built = build_message(cases[2].message);
  ASSERT_TRUE(built);
  const std::string& raw = *built;
  const auto scan = fetch_attachment(raw, attachment_id(0));
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->filename, "Scan.PDF");
  EXPECT_EQ(scan->mime_type, "application/pdf");
  EXPECT_EQ(scan->data, pdf_bytes);
  const auto notes = fetch_attachment(raw, attachment_id(1));
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->filename, "notes.txt");
  EXPECT_EQ(notes->mime_type, "text/plain");
  EXPECT_EQ(notes->data, "line one\r\nline two\r\n");
}

TEST(BuildMessage, AttachmentTypeFollowsTheExtension) {
  const std::vector<std::pair<std::string, std::string_view>> cases{
      {"Scan.PDF", "application/pdf"},
      {"photo.JPEG", "image/jpeg"},
      {"a.jpg", "image/jpeg"},
      {"x.png", "image/png"},
      {"y.Gif", "image/gif"},
      {"t.txt", "text/plain"},
      {"d.csv", "text/csv"},
      {"p.htm", "text/html"},
      {"p.html", "text/html"},
      {"invite.ics", "text/calendar"},
      {"a.zip", "application/zip"},
      {"notes", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {".profile", "application/octet-stream"},
      {"dir.pdf/readme", "application/octet-stream"},
      {"a.\xff\xfe", "application/octet-stream"},
      {"x.pdf.exe", "application/octet-stream"},
  };
  // Only the last extension counts, in any letter case: "x.pdf.exe" is not a PDF and
  // "archive.tar.gz" is judged by "gz". A leading dot starts no extension, as in ".profile", and a
  // dot in a directory name is ignored, as in "dir.pdf/readme".
  for (const auto& [name, type] : cases) EXPECT_EQ(attachment_type(name), type) << name;
}

TEST(BuildMessage, AFileNameThatIsNotUtf8IsSentAsAttachment) {
  support::TempDir dir;
  // 0xE9 followed by a full stop is not valid UTF-8. The whole name is then replaced by
  // "attachment", yet the type still follows from ".txt".
  const auto path = dir.path() / "caf\xe9.txt";
  write_file(path, "plain words\r\n");
  auto m = base();
  m.attachments = {path};
  const auto raw = build_message(m);
  ASSERT_TRUE(raw) << raw.error().display();
  const auto a = fetch_attachment(*raw, attachment_id(0));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->filename, "attachment");
  EXPECT_EQ(a->mime_type, "text/plain");
  EXPECT_EQ(a->data, "plain words\r\n");
}

TEST(BuildMessage, AnUnreadableFileFailsTheWholeBuildWithIo) {
  support::TempDir dir;
  const auto good = dir.path() / "good.txt";
  write_file(good, "fine");
  const std::vector<std::pair<std::filesystem::path, std::string>> cases{
      {dir.path() / "missing.pdf", (dir.path() / "missing.pdf").string() + ": No such file or directory"},
      {dir.path(), dir.path().string() + ": Is a directory"},
      // Never opened for reading: a FIFO or a device may never end.
      {dir.path() / "pipe", (dir.path() / "pipe").string() + ": not a regular file"},
      {"/dev/zero", "/dev/zero: not a regular file"},
  };
  // The FIFO must exist before the loop, or its case would fail as a missing file. It has no
  // writer, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  for (const auto& [bad, detail] : cases) {
    auto m = base();
    // The bad path stands between two good attachments: neither the one before nor the one after
    // may lead to a partial message.
    m.attachments = {good, bad, AttachmentContent{"x.bin", "application/octet-stream", "x"}};
    const auto raw = build_message(m);
    ASSERT_FALSE(raw) << bad;
    EXPECT_EQ(raw.error().kind(), Error::Kind::Io);
    EXPECT_EQ(raw.error().detail(), detail);
  }
}

TEST(BuildMessage, AttachmentsPastTheLimitAreRefusedUnread) {
  support::TempDir dir;
  const auto half = dir.path() / "half.bin";
  // The comma expression first creates the empty file through a temporary stream and then yields
  // its path; resize_file makes it one byte over half the limit without writing the content.
  std::filesystem::resize_file((std::ofstream(half), half), kAttachmentLimit / 2 + 1);
  const std::string over(static_cast<std::size_t>(kAttachmentLimit) + 1, 'x');
  const std::string quarter(static_cast<std::size_t>(kAttachmentLimit) / 4, 'x');
  using List = decltype(Outgoing::attachments);
  // The first list breaks the limit with a single attachment, one byte too long. In the second
  // each piece fits, but a half, a quarter and a half add up to about five quarters, so only the
  // running total can refuse it. The sum mixes files and in-memory content.
  const std::pair<List, std::string> cases[] = {
      {{AttachmentContent{"big.bin", "application/octet-stream", over}}, "big.bin is larger than 25 MB"},
      {{half, AttachmentContent{"q.bin", "application/octet-stream", quarter}, half},
       "the attachments are larger than 25 MB together"},
  };
  for (const auto& [list, detail] : cases) {
    auto m = base();
    m.attachments = list;
    const auto raw = build_message(m);
    ASSERT_FALSE(raw) << detail;
    EXPECT_EQ(raw.error(), Error::invalid_input(detail));
  }
  // Control for the case above: the same half and quarter without the last file stay under the
  // limit and must build.
  auto m = base();
  m.attachments = {half, AttachmentContent{"q.bin", "application/octet-stream", quarter}};
  EXPECT_TRUE(build_message(m));
  // A kernel file that streams without end is read only as far as the size it reports.
  m.attachments = {std::filesystem::path("/proc/self/pagemap")};
  const auto raw = build_message(m);
  ASSERT_TRUE(raw) << raw.error().display();
  EXPECT_EQ(fetch_attachment(*raw, attachment_id(0)).value().data.size(),
            std::filesystem::file_size("/proc/self/pagemap"));
}

// Names and types of the page's uploads and of stored mail: control characters go, a type that is not
// type/subtype is sent as application/octet-stream, and the part keeps its own headers.
TEST(BuildMessage, AttachmentNamesAndTypesAddNoHeader) {
  // The first pair is what the caller passes in, the second what a reader of the finished mail
  // must see.
  struct Case {
    std::string name, type;
    std::string sent_name, sent_type;
  };
  // Control characters go before the type is judged: "text/pl", 0x01, "ain" becomes text/plain and
  // is kept, while "text/plain" run together with "<script>" is no valid type and is replaced. The
  // bytes C2 85 and C2 9F are control characters too, although each takes two bytes in UTF-8; C3
  // A9 is a letter and stays.
  const Case cases[] = {
      {"inv\r\nX-Injected: yes\r\nContent-Type: text/html.pdf", "application/pdf",
       "invX-Injected: yesContent-Type: text/html.pdf", "application/pdf"},
      {"a.txt", "text/plain\r\n\r\n<script>", "a.txt", "application/octet-stream"},
      {"a.txt", "text/plain\r\nX-Injected: yes", "a.txt", "application/octet-stream"},
      {"tab\there\x7f.txt", "text/pl\x01" "ain", "tabhere.txt", "text/plain"},
      {"c1\xc2\x85\xc2\x9f.txt", "image/png\xc2\x85", "c1.txt", "image/png"},
      {"caf\xc3\xa9.txt", "image/x-icon", "caf\xc3\xa9.txt", "image/x-icon"},
      {"a.bin", "pdf", "a.bin", "application/octet-stream"},
      {"a.bin", "text/plain; charset=utf-8", "a.bin", "application/octet-stream"},
      {"a.bin", "", "a.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto m = base();
    m.attachments = {AttachmentContent{c.name, c.type, "data"}};
    const auto raw = build_message(m);
    ASSERT_TRUE(raw) << raw.error().display();
    SCOPED_TRACE(*raw);
    // The words may survive inside the file name, so the search includes the CRLF that would make
    // them a header line.
    EXPECT_EQ(raw->find("\r\nX-Injected"), std::string::npos);
    EXPECT_EQ(raw->find("\r\n<script>"), std::string::npos);
    const auto p = Parsed::from_raw(*raw);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->attachments.size(), 1u);
    EXPECT_EQ(p->attachments[0].filename, c.sent_name);
    EXPECT_EQ(p->attachments[0].mime_type, c.sent_type);
    EXPECT_EQ(fetch_attachment(*raw, attachment_id(0)).value().data, "data");
  }
}

// Names, subjects and addresses come from stored mail and the page: none may add a header.
TEST(BuildMessage, ALineBreakNeverStartsAHeaderLine) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each edits the
    // prepared message in place.
    void (*edit)(Outgoing&);
    std::optional<std::string> refused;  // the error detail, when the value cannot be written at all
  };
  const std::vector<Case> cases{
      {"subject", [](Outgoing& m) { m.subject = "Hi\r\nX-Injected: yes"; }, {}},
      {"subject, bare LF and fold", [](Outgoing& m) { m.subject = "Hi\n X-Injected: yes\n\nbody"; }, {}},
      {"from name", [](Outgoing& m) { m.from_name = "Ann\r\nBcc: spy@evil.example"; }, {}},
      {"to name", [](Outgoing& m) { m.to[0].name = "Bob\nX-Injected: yes"; }, {}},
      {"to address", [](Outgoing& m) { m.to[0].email = "bob@example.org\r\nBcc: spy@evil.example"; },
       "bad address \"bob@example.org\\r\\nBcc: spy@evil.example\""},
      {"from address", [](Outgoing& m) { m.from = "ann@example.com\nX-Injected: yes"; },
       "bad address \"ann@example.com\\nX-Injected: yes\""},
      {"message id", [](Outgoing& m) { m.message_id = "id@x\r\nX-Injected: yes"; },
       "bad message id \"id@x\\r\\nX-Injected: yes\""},
      {"references", [](Outgoing& m) { m.references = {"a@x", "b@x\rX-Injected: yes"}; },
       "bad message id \"b@x\\rX-Injected: yes\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = base();
    // The recipient must be there before the edit runs, since two edits write to m.to[0]. The
    // threading values make In-Reply-To and References part of the expected list.
    m.to = {{"Bob", "bob@example.org"}};
    m.in_reply_to = "a@x";
    m.references = {"a@x"};
    c.edit(m);
    const auto raw = build_message(m);
    if (c.refused) {
      ASSERT_FALSE(raw);
      // Display text is cleaned and sent, but an address or id with a line break is refused. The
      // detail shows the break as a written escape, so the message itself stays on one line.
      EXPECT_EQ(raw.error(), Error::invalid_input(*c.refused));
      continue;
    }
    ASSERT_TRUE(raw) << raw.error().display();
    // The exact list catches an added Bcc or X-Injected as well as a lost field.
    EXPECT_EQ(header_names(*raw),
              (std::vector<std::string>{"From", "Subject", "Date", "Message-ID", "To", "In-Reply-To", "References",
                                        "MIME-Version", "Content-Type"}))
        << *raw;
    const auto p = Parsed::from_raw(*raw);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->from.email, "ann@example.com");
    // The altered display name may come back in any form, so it is taken from the result; what is
    // fixed is one recipient with the old address.
    EXPECT_EQ(p->to, (std::vector<EmailAddress>{{p->to.at(0).name, "bob@example.org"}}));
    // The subject with two line feeds would end the headers early if written as is, and the rest
    // would land in the body.
    EXPECT_EQ(p->body_text, "Hello,\r\nsee you.\r\n");
  }
}

TEST(BuildMessage, DisplayNamesWithSpecialsStayOneRecipientEach) {
  // Each name holds something with a meaning in address syntax: a comma or semicolon separates,
  // angle brackets enclose an address, parentheses a comment, and quotes and backslashes need
  // escaping. Written bare, "Doe, Jane" would read as two recipients.
  const std::vector<EmailAddress> people{
      {"Doe, Jane", "jane@x.example"},     {"a;b", "ab@x.example"},
      {"<boss@x.example>", "b@x.example"}, {"say \"hi\"", "hi@x.example"},
      {"back\\slash", "bs@x.example"},     {"Dö, Jäne: «née»", "jd@x.example"},
      {"(not a comment)", "c@x.example"},  {std::nullopt, "plain@x.example"},
  };
  auto m = base();
  m.from_name = "Doe, Ann";
  m.to = people;
  m.cc = {people[0]};
  const auto raw = build_message(m);
  ASSERT_TRUE(raw) << raw.error().display();
  const auto p = Parsed::from_raw(*raw);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->to, people) << *raw;
  EXPECT_EQ(p->cc, std::vector<EmailAddress>{people[0]});
  EXPECT_EQ(p->from, (EmailAddress{"Doe, Ann", "ann@example.com"}));
}

}  // namespace
}  // namespace vorlane::mime
