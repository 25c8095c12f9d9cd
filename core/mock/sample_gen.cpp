/*
 * Builds demo mail threads from fixed tables of names and phrases, choosing among them with a
 * seeded number generator. A SampleGen holds the random state, a clock that runs backwards and two
 * id counters, and each thread() call moves them on, so a given thread is reached only by
 * generating those before it. The call first settles what the whole thread shares, such as kind,
 * labels, length and topic, then fills in its messages one by one. Every draw advances the same
 * state, so adding, removing or reordering one changes the mail that follows.
 */
#include "mock/sample_gen.h"

#include <array>
#include <cstdio>
#include <concepts>

#include "base/clock.h"

namespace vorlane::mock {
namespace {

// The views point at string literals, so an Entry, and any piece cut from it, stays valid for the
// whole run.
struct Entry {
  std::string_view name;
  std::string_view address;
  std::string_view subject;  // subject, subject head or title, by table
};

// Draws index these tables, so their order is part of the output.
constexpr std::array<Entry, 12> kCorrespondents{{
    {"Maria Okafor", "maria.okafor@example.com", {}},
    {"Jonas Lindqvist", "jonas@lindqvist.example", {}},
    {"Priya Raman", "priya.raman@example.org", {}},
    {"Tomas Ferreira", "tomas.ferreira@example.net", {}},
    {"Hannah Weber", "hannah@weber-family.example", {}},
    {"Kenji Sato", "kenji.sato@example.com", {}},
    {"Amara Nwosu", "amara@nwosu.example", {}},
    {"Lucas Moreau", "lucas.moreau@example.org", {}},
    {"Sofia Rossi", "sofia.rossi@example.net", {}},
    {"Daniel Cohen", "dan@cohen-design.example", {}},
    {"Elena Petrova", "elena.petrova@example.com", {}},
    {"Noah Fischer", "noah@fischer-works.example", {}},
}};

// Topics go unescaped into HTML, iCalendar text and attachment names, so an entry must hold no
// angle bracket, ampersand, comma, semicolon or slash.
constexpr std::array<std::string_view, 12> kTopics{
    "the lease renewal",      "Thursday's design review", "the Lisbon trip",
    "quarterly numbers",      "the kitchen quote",        "the onboarding draft",
    "dinner on Saturday",     "the conference talk",      "the grant application",
    "the new office plan",    "the photo book",           "the contract with Harbour Lane Hosting",
};

constexpr std::array<std::string_view, 6> kOpeners{
    "Thanks for sending this over.", "Quick follow-up on this.", "I had a look this morning.",
    "Sorry for the slow reply.",     "Good news on this front.", "One more thought before tomorrow.",
};

// The table sizes are repeated as literals in the draws, here below(8). A longer table needs the
// larger bound or its new entries are never picked; a shorter one needs the smaller bound or the
// index runs past the end.
constexpr std::array<std::string_view, 8> kLines{
    "Could we move the call to 3 pm? The morning is full.",
    "I attached the latest version; the changes are in section two.",
    "The numbers look right to me, but the totals on page four need another pass.",
    "Can you confirm the dates before Friday so I can book it?",
    "Let's keep the scope small and ship the first part next week.",
    "I spoke with the landlord and they agreed to the new terms.",
    "The draft reads well. I would cut the second paragraph.",
    "Shall we ask Priya? She knows the history of this.",
};

constexpr std::array<std::string_view, 5> kSignOffs{"Best,", "Thanks,", "Talk soon,", "Cheers,",
                                                    "See you then,"};

// The subject is used whole and the body adds a full stop after it, so entries end without one.
constexpr std::array<Entry, 5> kNotifiers{{
    {"CodeHarbor", "notifications@codeharbor.example", "[codeharbor] New comment on pull request"},
    {"Swift Parcel", "tracking@swiftparcel.example", "Your parcel is on its way"},
    {"Northgate Bank", "statements@northgatebank.example", "A new statement is ready"},
    {"Taskline", "no-reply@taskline.example", "You were assigned a task"},
    {"Accountguard", "security@accountguard.example", "New sign-in to your account"},
}};

constexpr std::array<Entry, 5> kMerchants{{
    {"Skyline Air", "bookings@skylineair.example", "Your Skyline Air booking"},
    {"Paper Lantern Books", "orders@paperlantern.example", "Your Paper Lantern Books order"},
    {"Green Basket", "receipts@greenbasket.example", "Your Green Basket receipt"},
    {"Tidewave Mobile", "billing@tidewave.example", "Your Tidewave Mobile bill"},
    {"Harbour Lane Hosting", "invoices@harbourlane.example", "Invoice from Harbour"},
}};

constexpr std::array<Entry, 5> kLetters{{
    {"The Long Read Letter", "letter@longreads.example", "This week in long reads"},
    {"Riverside Weekly", "news@riversideweekly.example", "Riverside Weekly"},
    {"Fern Studio Journal", "journal@fernstudio.example", "Notes from the studio"},
    {"Morning Digest", "digest@morningdigest.example", "Your Morning Digest"},
    {"Greenhouse Garden Shop", "hello@greenhousegarden.example", "What to plant now"},
}};

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 86'400'000;

// Pads to at least eight hex digits: letter 'm' with 26 gives "m0000001a". Even a full 64-bit
// number needs only 18 bytes with the letter and terminator.
std::string hex_id(char letter, std::uint64_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%c%08llx", letter, static_cast<unsigned long long>(n));
  return buf;
}

// Fills each "{}" of a template with the next argument, in order.
void fill_one(std::string& out, std::string_view v) { out += v; }
void fill_one(std::string& out, std::integral auto v) { out += std::to_string(v); }

// The template needs one "{}" for each argument, since the cut after a placeholder assumes it was
// found. Only the unread rest of the template is searched, so braces inside an inserted value are
// left alone. The comma fold runs the arguments strictly left to right.
template <class... A>
std::string fill(std::string_view tpl, const A&... args) {
  std::string out;
  out.reserve(tpl.size() + 64);
  auto next = [&](const auto& arg) {
    const auto at = tpl.find("{}");
    out += tpl.substr(0, at);
    fill_one(out, arg);
    tpl.remove_prefix(at + 2);
  };
  (next(args), ...);
  out += tpl;
  return out;
}

Party party(const Entry& e) { return own(e.name, e.address); }

// Without a space, find gives npos and the whole name is returned.
std::string first_name(std::string_view display) { return std::string(display.substr(0, display.find(' '))); }

// UTC as YYYYMMDDTHHMM00Z; generated times are whole minutes.
std::string ical_time(std::int64_t ms) {
  std::int64_t days = ms / kDay, rest = ms % kDay;
  // Division truncates toward zero, so times before the epoch need a step down: -60,000 ms gives
  // day 0 and rest -60,000, corrected to day -1 at 23:59.
  if (rest < 0) rest += kDay, --days;
  const CivilDate date = civil_from_days(days);
  const auto minutes = rest / kMinute;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02uT%02u%02u00Z", static_cast<long long>(date.year), date.month,
                date.day, static_cast<unsigned>(minutes / 60), static_cast<unsigned>(minutes % 60));
  return buf;
}

// Resumes after the inserted text, so a replacement that contains the searched text is not matched
// again. The searched text must not be empty, or the loop would never end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

Party own(std::string_view name, std::string_view address) { return {std::string(name), std::string(address)}; }

Party me() { return own("Sample mail", kSampleAddress); }

// XOR with a constant maps different seeds to different starting states.
SampleGen::SampleGen(std::uint64_t seed) : state_(seed ^ 0x9e3779b97f4a7c15ULL) {}

// A SplitMix64 step: the state moves by a fixed odd increment and the output is mixed from a copy.
// The state therefore visits all 64-bit values before repeating, a zero state is harmless, and
// state() alone pins down all later draws.
std::uint64_t SampleGen::next() {
  state_ += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::vector<SampleMessage> SampleGen::thread() {
  // Each thread starts 5 to 244 minutes before the previous one, so threads come newest first by
  // their first message, all on whole minutes.
  clock_ -= static_cast<std::int64_t>(below(240)) * kMinute + 300'000;
  const std::int64_t t = clock_;
  const std::int64_t age = kClockBase - t;
  const std::string thread_id = hex_id('t', next_thread_++);

  // The thresholds are cumulative, giving 35% people, 20% notifications, 18% newsletters, 15%
  // receipts and 12% calendar; a roll of 60 is a newsletter.
  const auto roll = below(100);
  const std::uint8_t kind = roll < 35   ? kPeople
                            : roll < 55 ? kNotifications
                            : roll < 73 ? kNewsletters
                            : roll < 88 ? kReceipts
                                        : kCalendar;

  bool in_inbox = false, unread = false;
  // From 30 days of age a thread stays in the inbox with a chance of 4%, otherwise 70%. Only inbox
  // threads under 7 days old can be unread, and the unread draw is made for those alone.
  if (age >= 2'592'000'000) {
    in_inbox = chance(0.04);
  } else {
    in_inbox = chance(0.7);
    if (in_inbox && age <= 604'799'999) unread = chance(0.6);
  }
  const bool starred = unit() <= 0.03;
  // Three of the 40 values pick a label, so about one thread in 13 carries one, on all its
  // messages.
  const auto user_label_draw = below(40);
  const char* user_label = user_label_draw == 0   ? "Label_1"
                           : user_label_draw == 1 ? "Label_2"
                           : user_label_draw == 2 ? "Label_3"
                                                  : nullptr;
  std::uint64_t count = 1;
  // People threads have 1 to 6 messages and one notification thread in five has 2; the other kinds
  // have 1.
  if (kind == kPeople) count = below(6) + 1;
  else if (kind == kNotifications) count = below(10) >= 8 ? 2 : 1;
  const Party counterpart = party(kCorrespondents[below(12)]);
  const std::string_view topic = kTopics[below(12)];

  std::vector<SampleMessage> out;
  out.reserve(count);
  std::int64_t date = t;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Drawn for the first message too, where it is unused, so moving it inside the condition would
    // shift all later draws. Later messages follow 3 to 302 minutes after the one before and can
    // fall past kClockBase.
    const auto gap = static_cast<std::int64_t>(below(300));
    if (i > 0) date += gap * kMinute + 180'000;

    SampleMessage m;
    m.id = hex_id('m', next_message_++);
    m.thread_id = thread_id;
    m.rfc_message_id = m.id + "@" + std::string(kSampleDomain);
    if (i > 0) m.in_reply_to = out.back().rfc_message_id;
    // Correspondent and demo user alternate, with the correspondent first, so messages 2, 4 and 6
    // are the user's own.
    const bool own_reply = kind == kPeople && i % 2 == 1;
    if (own_reply) {
      m.from = me();
      m.to = {counterpart};
    } else {
      // A default that the kinds other than people overwrite with their own sender below.
      m.from = counterpart;
      m.to = {me()};
    }

    switch (kind) {
      case kPeople: {
        m.subject = std::string(i > 0 ? "Re: " : "") + "About " + std::string(topic);
        const std::string first = first_name(m.from.name);
        // Each draw gets its own statement because C++ leaves the evaluation order of function
        // arguments open; inside the fill call the results could differ between compilers.
        const auto opener = kOpeners[below(6)];
        const auto line = kLines[below(8)];
        const auto sign_off = kSignOffs[below(5)];
        m.text = fill("Hi,\n\n{} {}\n\n{}\n{}\n", opener, line, sign_off, first);
        if (chance(0.15)) {
          // "Thursday's design review" becomes "Thursdays-design-review.pdf".
          std::string name = replace_all(replace_all(std::string(topic), " ", "-"), "'", "");
          m.attachments.push_back({name + ".pdf", "application/pdf", "%PDF-1.4\n% sample\n"});
        }
        break;
      }
      case kNotifications: {
        const Entry& sender = kNotifiers[below(5)];
        m.from = party(sender);
        m.subject = std::string(sender.subject);
        m.text = fill("{}.\n\nThis is an automated message about {}.\n", m.subject, topic);
        break;
      }
      case kReceipts: {
        const Entry& merchant = kMerchants[below(5)];
        m.from = party(merchant);
        const auto order = below(900'000) + 100'000;
        // Totals run from 5.00 to 404.99. The ".0" keeps two decimals: 1207 cents gives "12" +
        // ".0" + "7", or 12.07.
        const auto cents = below(40'000) + 500;
        const std::string amount =
            std::to_string(cents / 100) + (cents % 100 < 10 ? ".0" : ".") + std::to_string(cents % 100);
        m.subject = fill("{} #{}", merchant.subject, order);
        m.text = fill("Thank you. Order {}.\nTotal: {} EUR\n", order, amount);
        m.html = fill(
            "<table style=\"font-family:Arial\"><tr><td><b>{}</b></td></tr><tr><td>Order {}</td>"
            "<td style=\"text-align:right\">Total {} EUR</td></tr></table>",
            merchant.name, order, amount);
        if (chance(0.5))
          m.attachments.push_back(
              {fill("receipt-{}.pdf", order), "application/pdf", "%PDF-1.4\n% sample receipt\n"});
        break;
      }
      case kNewsletters: {
        const Entry& letter = kLetters[below(5)];
        m.from = party(letter);
        const auto issue = below(400) + 1;
        // A view into the table's address, from after the '@' to the end.
        const std::string_view domain = letter.address.substr(letter.address.find('@') + 1);
        const std::string_view title = letter.subject;
        m.subject = fill("{}, issue {}", title, issue);
        m.text = fill(
            "{}, issue {}.\n\nThree pieces worth your time this week, on {} and more.\n\n"
            "Unsubscribe: https://{}/unsubscribe\n",
            title, issue, topic, domain);
        m.list_unsubscribe = fill("<https://{}/unsubscribe/{}>, <mailto:unsubscribe@{}>", domain, issue, domain);
        m.html = fill(
            "<html><body style=\"background:#f4f1ea;margin:0\"><table width=\"100%\" bgcolor=\"#f4f1ea\"><tr>"
            "<td align=\"center\"><img src=\"https://{}/logo.png\" width=\"120\" alt=\"{}\">"
            "<h1 style=\"font-family:Georgia;color:#222\">{}</h1><p style=\"color:#333\">Three pieces worth "
            "your time this week, on {} and more.</p><a href=\"https://{}/read/{}\" target=\"_blank\">Read the "
            "issue</a><img src=\"https://{}/open.gif?u=1\" width=\"1\" height=\"1\"><script>track()</script>"
            "</td></tr></table></body></html>",
            domain, letter.name, title, topic, domain, issue, domain);
        break;
      }
      case kCalendar: {
        const Entry& organiser = kCorrespondents[below(12)];
        m.from = party(organiser);
        const auto days = static_cast<std::int64_t>(below(14));
        // The event starts 1 to 14 days after the message, at the same time of day, and lasts one
        // hour.
        const std::int64_t start = date + (days + 1) * kDay;
        const std::int64_t end = start + 3'600'000;
        m.subject = fill("Invitation: {}", topic);
        m.text = fill("{} invited you to {}.\n", organiser.name, topic);
        // iCalendar requires CRLF line ends. The UID reuses the Message-ID, so each invitation
        // from one generator has its own.
        m.invitation = fill(
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Vorlane//Sample//EN\r\nMETHOD:REQUEST\r\n"
            "BEGIN:VEVENT\r\nUID:{}\r\nDTSTART:{}\r\nDTEND:{}\r\nSUMMARY:{}\r\nORGANIZER;CN={}:mailto:{}\r\n"
            "ATTENDEE;RSVP=TRUE:mailto:{}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
            m.rfc_message_id, ical_time(start), ical_time(end), topic, organiser.name, organiser.address,
            kSampleAddress);
        break;
      }
    }

    const bool last = i + 1 == count;
    if (own_reply) m.labels.emplace_back("SENT");
    else if (in_inbox) m.labels.emplace_back("INBOX");
    // Only the last message can be unread, and never the user's own, so a people thread with an
    // even number of messages ends up read even when unread was drawn.
    if (last && unread && !own_reply) m.labels.emplace_back("UNREAD");
    if (last && starred) m.labels.emplace_back("STARRED");
    if (user_label) m.labels.emplace_back(user_label);

    m.date = date;
    m.kind = kind;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vorlane::mock
