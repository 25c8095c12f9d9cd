/*
 * Tests of a generator of sample mail threads and of to_mime, which renders one message as raw
 * MIME. The generator keeps state: its threads come newest first and its id counters grow, so a
 * result depends on the seed and on how many threads were drawn before. One group of tests pins
 * exact values for seed 42 and checks rules over 2000 threads. The other hands rendered messages
 * to GMime and to the ingest parser and compares what comes back with what went in.
 */
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "mime/parsed.h"
#include "mock/sample_gen.h"

namespace vorlane::mock {
namespace {

// One generator makes all n threads, so thread i depends on the seed and on the i threads drawn
// before it.
std::vector<std::vector<SampleMessage>> threads(std::uint64_t seed, int n) {
  SampleGen g(seed);
  std::vector<std::vector<SampleMessage>> out;
  for (int i = 0; i < n; ++i) out.push_back(g.thread());
  return out;
}

bool has(const SampleMessage& m, std::string_view label) {
  return std::find(m.labels.begin(), m.labels.end(), label) != m.labels.end();
}

TEST(SampleGen, Seed42MatchesTheKnownMailbox) {
  SampleGen g(42);
  const auto first = g.thread();
  ASSERT_EQ(first.size(), 1u);
  const auto& m = first[0];
  EXPECT_EQ(m.id, "m00000001");
  EXPECT_EQ(m.thread_id, "t00000001");
  EXPECT_EQ(m.kind, kNewsletters);
  EXPECT_EQ(m.date, 1'795'551'840'000);
  EXPECT_EQ(m.labels, (std::vector<std::string>{"INBOX", "UNREAD"}));
  EXPECT_EQ(m.rfc_message_id, "m00000001@sample.example");
  EXPECT_EQ(m.to, std::vector<Party>{me()});

  // The thread taken above is the first of 2000, so the loop starts at 1. The counters hold the
  // next id to give: 2000 threads leave 2001, and 3849 messages leave 3850.
  std::size_t messages = first.size();
  for (int i = 1; i < 2000; ++i) messages += g.thread().size();
  EXPECT_EQ(messages, 3849u);
  EXPECT_EQ(g.clock(), 1'780'439'460'000);
  EXPECT_EQ(g.next_thread(), 2001u);
  EXPECT_EQ(g.next_message(), 3850u);
}

TEST(SampleGen, ColdStartSeedGivesItsState) {
  EXPECT_EQ(SampleGen(0xC01D).state(), 0x9e3779b97f4abc08ULL);
}

// Multipart boundaries are the builder's random choice; nothing else may differ.
std::string without_boundaries(const std::string& mime) {
  // The ten-character minimum leaves a short "=-" in ordinary text alone; the last hyphen in the
  // class is a literal.
  static const std::regex boundary(R"(=-[A-Za-z0-9+/=_-]{10,})");
  return std::regex_replace(mime, boundary, "BOUNDARY");
}

TEST(SampleGen, SameSeedSameMail) {
  const auto a = threads(7, 300), b = threads(7, 300);
  EXPECT_EQ(a, b);
  // The messages are compared for all 300 threads, the rendering only for indexes 0, 17 and so on
  // up to 289, which is 18 threads.
  for (std::size_t t = 0; t < a.size(); t += 17)
    for (std::size_t i = 0; i < a[t].size(); ++i)
      EXPECT_EQ(without_boundaries(to_mime(a[t][i])), without_boundaries(to_mime(b[t][i])));
  EXPECT_NE(threads(8, 5), threads(7, 5));
}

// Properties every generated mailbox keeps, checked over the whole demo mailbox.
TEST(SampleGen, LabelsAndFieldsFollowTheRules) {
  const auto all = threads(42, 2000);
  std::map<std::uint8_t, int> kinds;
  std::int64_t prev_thread_date = kClockBase;
  // These flags show that the rare cases came up at least once. Without them the checks in those
  // branches could pass by not being reached.
  bool saw_apostrophe_topic = false, saw_small_cents = false, saw_two_msg_people = false;
  static const std::regex amount(R"(Total: (\d+)\.(\d\d) EUR\n$)");
  for (const auto& t : all) {
    ++kinds[t[0].kind];
    EXPECT_LT(t[0].date, prev_thread_date);
    prev_thread_date = t[0].date;
    // Less than seven days old: a week is 604'800'000 ms. The age is that of the thread's first
    // message, so a late reply does not make an old thread recent.
    const bool recent = kClockBase - t[0].date <= 604'799'999;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const auto& m = t[i];
      const bool own = m.from == me();
      const bool last = i + 1 == t.size();
      EXPECT_EQ(m.thread_id, t[0].thread_id);
      EXPECT_EQ(m.to.size(), 1u);
      EXPECT_EQ(m.date % 60'000, 0);
      if (i > 0) {
        EXPECT_EQ(m.in_reply_to, t[i - 1].rfc_message_id);
        // A reply comes 3 to 302 minutes after the message before it, so dates rise within a
        // thread although the threads run backwards.
        EXPECT_GE(m.date - t[i - 1].date, 180'000);
        EXPECT_LE(m.date - t[i - 1].date, 302 * 60'000);
      } else {
        EXPECT_FALSE(m.in_reply_to);
      }
      // In a people thread the two sides take turns: index 0 is the correspondent, 1 is me(), 2
      // the correspondent again. Mail from me() in another kind of thread fails too.
      EXPECT_EQ(own, m.kind == kPeople && i % 2 == 1);
      EXPECT_EQ(has(m, "SENT"), own);
      if (own) {
        EXPECT_FALSE(has(m, "INBOX") || has(m, "UNREAD"));
      }
      // This holds in one direction only: the last message of a recent thread may be unread, but
      // it does not have to be.
      if (has(m, "UNREAD")) {
        EXPECT_TRUE(last && recent && has(m, "INBOX"));
      }
      if (!last) {
        EXPECT_FALSE(has(m, "STARRED"));
      }
      if (m.kind == kPeople) {
        EXPECT_EQ(m.subject.starts_with("Re: About "), i > 0);
        // The sign-off is the sender's name up to the first space, so "Maria Okafor" signs
        // "Maria". Without a space, substr keeps the whole name.
        EXPECT_TRUE(m.text.ends_with(own ? "\nSample\n" : "\n" + m.from.name.substr(0, m.from.name.find(' ')) + "\n"));
        if (t.size() == 2) saw_two_msg_people = true;
        for (const auto& a : m.attachments)
          if (m.subject.ends_with("Thursday's design review")) {
            EXPECT_EQ(a.filename, "Thursdays-design-review.pdf");
            saw_apostrophe_topic = true;
          }
      }
      if (m.kind == kReceipts) {
        std::smatch sm;
        ASSERT_TRUE(std::regex_search(m.text, sm, amount)) << m.text;
        // A leading zero, as in "12.05", shows that cents below ten are padded; "12.5" would not
        // match the pattern at all.
        if (sm[2].str()[0] == '0') saw_small_cents = true;
        const int cents = std::stoi(sm[1]) * 100 + std::stoi(sm[2]);
        EXPECT_GE(cents, 500);
        EXPECT_LE(cents, 40'499);
      }
      if (m.kind == kCalendar) {
        ASSERT_TRUE(m.invitation);
        EXPECT_NE(m.invitation->find("UID:" + m.rfc_message_id + "\r\n"), std::string::npos);
      }
    }
  }
  EXPECT_EQ(kinds.size(), 5u);
  EXPECT_TRUE(saw_apostrophe_topic);
  EXPECT_TRUE(saw_small_cents);
  EXPECT_TRUE(saw_two_msg_people);
}

TEST(SampleGen, InvitationTimesAreUtcDaysAfterTheMessage) {
  SampleMessage m;
  SampleGen g(42);
  for (;;) {
    auto t = g.thread();
    if (t[0].kind == kCalendar) {
      m = t[0];
      break;
    }
  }
  // Sixteen characters hold one stamp: eight for the date, the T, six for the time and the Z.
  const auto stamp = [&](std::string_view key) { return m.invitation->substr(m.invitation->find(key) + key.size(), 16); };
  EXPECT_TRUE(std::regex_match(stamp("DTSTART:"), std::regex(R"(\d{8}T\d{4}00Z)"))) << *m.invitation;
  EXPECT_LT(stamp("DTSTART:"), stamp("DTEND:"));
  const std::int64_t start_ms = [&] {
    const auto s = stamp("DTSTART:");
    std::tm tm{};
    tm.tm_year = std::stoi(s.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(s.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(s.substr(6, 2));
    tm.tm_hour = std::stoi(s.substr(9, 2));
    tm.tm_min = std::stoi(s.substr(11, 2));
    // timegm reads the fields as UTC, as the Z demands; mktime would shift the result by the
    // machine's time zone.
    return static_cast<std::int64_t>(timegm(&tm)) * 1000;
  }();
  const auto offset = start_ms - m.date;
  EXPECT_EQ(offset % 86'400'000, 0);
  EXPECT_GE(offset, 86'400'000);
  EXPECT_LE(offset, 14 * 86'400'000LL);
}

// --- to_mime ---

struct Parsed {
  GMimeMessage* msg;
  explicit Parsed(const std::string& raw) {
    GMimeStream* s = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* p = g_mime_parser_new_with_stream(s);
    msg = g_mime_parser_construct_message(p, nullptr);
    // The parser holds its own reference to the stream, so both local ones can be dropped once the
    // message is built.
    g_object_unref(p);
    g_object_unref(s);
  }
  ~Parsed() {
    if (msg) g_object_unref(msg);
  }
};

std::string content_of(GMimeObject* obj) {
  GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(obj));
  GMimeStream* out = g_mime_stream_mem_new();
  // Writing the wrapper undoes the transfer encoding, so callers compare the content itself and
  // not base64 or quoted-printable. The bytes are copied into s before out is released, because
  // the array belongs to that stream.
  g_mime_data_wrapper_write_to_stream(w, out);
  GByteArray* b = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  std::string s(reinterpret_cast<char*>(b->data), b->len);
  g_object_unref(out);
  return s;
}

std::vector<std::string> header_names(const std::string& raw) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const auto eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') continue;
    names.push_back(line.substr(0, line.find(':')));
  }
  return names;
}

SampleMessage full_message() {
  SampleMessage m;
  m.id = "m00000002";
  m.thread_id = "t00000001";
  m.rfc_message_id = "m00000002@sample.example";
  m.from = own("Maria Okafor", "maria@example.com");
  m.to = {me()};
  m.subject = "Re: About the lease renewal";
  m.text = "Hi,\n\nBody.\n";
  m.html = "<p>Body.</p>";
  m.in_reply_to = "m00000001@sample.example";
  m.list_unsubscribe = "<https://example.com/u/1>";
  m.invitation = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
  m.attachments = {{"a.pdf", "application/pdf", "%PDF-1.4\n% sample\n"}};
  // The 999 ms do not fit into a Date header, which counts whole seconds: the header test expects
  // 20:24:00.
  m.date = 1'795'551'840'999;
  return m;
}

TEST(ToMime, HeadersComeInOrder) {
  const auto raw = to_mime(full_message());
  auto names = header_names(raw);
  for (auto& n : names) std::transform(n.begin(), n.end(), n.begin(), ::tolower);
  const std::vector<std::string> want{"from", "to", "subject", "date", "message-id", "authentication-results",
                                      "in-reply-to", "references", "list-unsubscribe", "list-unsubscribe-post"};
  std::vector<std::string> seen;
  // Names outside the list, such as MIME-Version, are skipped, so only the order of the listed
  // ones is fixed. A listed header that came twice would fail.
  for (const auto& n : names)
    if (std::find(want.begin(), want.end(), n) != want.end()) seen.push_back(n);
  EXPECT_EQ(seen, want) << raw;
  EXPECT_NE(raw.find("Date: Tue, 24 Nov 2026 20:24:00 +0000\r\n"), std::string::npos);
  EXPECT_NE(raw.find("List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"), std::string::npos);
}

TEST(ToMime, StructureAndContentRoundTrip) {
  const auto m = full_message();
  Parsed p(to_mime(m));
  ASSERT_TRUE(p.msg);
  EXPECT_STREQ(g_mime_message_get_message_id(p.msg), "m00000002@sample.example");
  EXPECT_STREQ(g_mime_message_get_subject(p.msg), "Re: About the lease renewal");
  const char* ar = g_mime_object_get_header(GMIME_OBJECT(p.msg), "Authentication-Results");
  ASSERT_TRUE(ar);
  std::string results = ar;
  // A long header may be folded. Only the line breaks go; the blank that opens a continuation line
  // stays and keeps the words apart.
  results.erase(std::remove_if(results.begin(), results.end(), [](char c) { return c == '\r' || c == '\n'; }),
                results.end());
  EXPECT_EQ(results, "mx.google.com; dkim=pass header.d=example.com; dmarc=pass header.from=example.com");

  // The expected tree is a mixed part holding the alternative part (text, then HTML), the calendar
  // and the PDF, in that order.
  GMimeObject* top = g_mime_message_get_mime_part(p.msg);
  ASSERT_TRUE(GMIME_IS_MULTIPART(top));
  EXPECT_TRUE(g_mime_content_type_is_type(g_mime_object_get_content_type(top), "multipart", "mixed"));
  auto* mixed = GMIME_MULTIPART(top);
  ASSERT_EQ(g_mime_multipart_get_count(mixed), 3);
  GMimeObject* alt = g_mime_multipart_get_part(mixed, 0);
  ASSERT_TRUE(g_mime_content_type_is_type(g_mime_object_get_content_type(alt), "multipart", "alternative"));
  EXPECT_EQ(content_of(g_mime_multipart_get_part(GMIME_MULTIPART(alt), 0)), "Hi,\r\n\r\nBody.\r\n");
  EXPECT_EQ(content_of(g_mime_multipart_get_part(GMIME_MULTIPART(alt), 1)), "<p>Body.</p>");

  GMimeObject* cal = g_mime_multipart_get_part(mixed, 1);
  EXPECT_TRUE(g_mime_content_type_is_type(g_mime_object_get_content_type(cal), "text", "calendar"));
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(cal, "method"), "REQUEST");
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(cal)), "invite.ics");
  EXPECT_STREQ(g_mime_object_get_disposition(cal), "attachment");
  EXPECT_EQ(content_of(cal), *m.invitation);  // CR LF kept, not doubled

  GMimeObject* pdf = g_mime_multipart_get_part(mixed, 2);
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(pdf)), "a.pdf");
  EXPECT_TRUE(g_mime_content_type_is_type(g_mime_object_get_content_type(pdf), "application", "pdf"));
  EXPECT_EQ(content_of(pdf), "%PDF-1.4\n% sample\n");  // attachment bytes unchanged
}

// Ingest trusts the rendered verdict, and reads back what the generator meant.
TEST(ToMime, IngestReadsTheSampleMail) {
  SampleGen g(42);
  for (int t = 0; t < 40; ++t)
    for (const auto& m : g.thread()) {
      const auto parsed = store::ingest::Parsed::from_raw(to_mime(m));
      ASSERT_TRUE(parsed);
      EXPECT_TRUE(parsed->sender_verified) << m.id;
      EXPECT_EQ(parsed->rfc_message_id, m.rfc_message_id);
      EXPECT_EQ(parsed->in_reply_to, m.in_reply_to);
      EXPECT_EQ(parsed->subject, m.subject);
      // The header carries no milliseconds; the dates are equal because the generator makes whole
      // minutes.
      EXPECT_EQ(parsed->date, m.date);
      EXPECT_EQ(parsed->from.email, m.from.address);
      EXPECT_EQ(parsed->has_calendar, m.invitation.has_value());
      EXPECT_EQ(parsed->list_unsubscribe, m.list_unsubscribe);
      EXPECT_EQ(parsed->body_html.has_value(), m.html.has_value());
      // The invitation is rendered with a file name and an attachment disposition, so ingest
      // counts it too: an invitation without other attachments gives 1.
      EXPECT_EQ(parsed->attachments.size(), m.attachments.size() + (m.invitation ? 1 : 0));
    }
}

TEST(ToMime, PlainMessageIsOneTextPart) {
  auto m = full_message();
  m.html.reset();
  m.invitation.reset();
  m.attachments.clear();
  m.in_reply_to.reset();
  m.list_unsubscribe.reset();
  m.from = own("Nobody", "nobody");  // no "@": no authentication verdict
  const auto raw = to_mime(m);
  EXPECT_EQ(raw.find("In-Reply-To"), std::string::npos);
  EXPECT_EQ(raw.find("Authentication-Results"), std::string::npos);
  // This also rules out List-Unsubscribe-Post, whose name begins the same way.
  EXPECT_EQ(raw.find("List-Unsubscribe"), std::string::npos);
  Parsed p(raw);
  GMimeObject* top = g_mime_message_get_mime_part(p.msg);
  ASSERT_TRUE(GMIME_IS_TEXT_PART(top));
  EXPECT_TRUE(g_mime_content_type_is_type(g_mime_object_get_content_type(top), "text", "plain"));
}

}  // namespace
}  // namespace vorlane::mock
