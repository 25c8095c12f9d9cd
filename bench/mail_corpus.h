/*
 * Plans a whole mailbox up front as threads and dated slots, then renders one message for each
 * call of next(), which may be called only while done() is false. Nothing rendered is kept: each
 * text comes from a random stream keyed by seed, thread, position and a salt, so a reply rebuilds
 * the text, author and Message-ID it quotes or refers to by asking for the same key again. The
 * plan stays fixed after construction, and the first render indexes its dates for the replies.
 * While a body is built, the words a reader would see are recorded beside it by place, and
 * long_words later samples that record. Persons, service senders and invented words depend on
 * their number alone, so they are the same under every seed.
 */
#pragma once
// A Maildir-shaped corpus that looks like real mail, for the ingest, search and recall benchmarks.
//
//   MailCorpus gen(seed, 100'000);
//   while (!gen.done()) { CorpusMessage m = gen.next(); ... m.msg.raw, m.visible ... }
//
// A pure function of (seed, count), oldest first, about 11.5 KB a message: person-to-person threads of 1 to
// 20 messages with quoted replies (plain, or plain and HTML alternatives whose footers differ), mailing
// lists (List-Id, List-Unsubscribe, the list's footer), HTML-only newsletters, notifications and receipts,
// calendar invitations (text/calendar with SUMMARY, LOCATION and DESCRIPTION), messages forwarded whole
// (message/rfc822), PDF and image attachments in base64, inline logos; a few thousand senders drawn with
// Zipf-like frequency, names and words with diacritics, a vocabulary with a long tail, dates over eight
// years with more mail in later ones. Lines end in LF, as Maildir files do.
//
// Each message also carries the text a reader sees in it, by where it is shown, so a recall benchmark can
// pick words from it without parsing the message with the code it measures.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store_gen.h"

namespace vorlane::bench {

// Where a visible word is shown.
enum class Shown : std::uint8_t { Header, Plain, Html, Invite, Attached };
// Indexed by the value of Shown, so the order has to follow the enumerators. The length of five is
// repeated in CorpusMessage::visible and in the functions that fill it.
inline constexpr std::array<std::string_view, 5> kShownNames{"header", "plain", "html", "invite", "attached"};

struct CorpusMessage {
  GenMessage msg;                      // account 0; labels INBOX, UNREAD, STARRED as Maildir flags carry them
  // Entries are appended to while the body is built. One stays empty when the message shows
  // nothing there, as Invite does for everything but invitations.
  std::array<std::string, 5> visible;  // by Shown
};

namespace corpus_detail {

using gen_detail::base64;
using gen_detail::hex8;
using gen_detail::quoted_printable;

// The words of most mail; the body text draws them with Zipf-like frequency, in this order of rank.
inline constexpr std::string_view kCommon[] = {"the",         "to",
                                               "and",         "of",
                                               "a",           "in",
                                               "for",         "is",
                                               "on",          "that",
                                               "we",          "you",
                                               "it",          "with",
                                               "this",        "be",
                                               "are",         "as",
                                               "at",          "have",
                                               "will",        "can",
                                               "from",        "our",
                                               "please",      "if",
                                               "by",          "an",
                                               "not",         "your",
                                               "all",         "but",
                                               "they",        "would",
                                               "there",       "meeting",
                                               "thanks",      "project",
                                               "update",      "team",
                                               "next",        "week",
                                               "time",        "review",
                                               "budget",      "know",
                                               "let",         "me",
                                               "send",        "should",
                                               "could",       "about",
                                               "new",         "more",
                                               "some",        "also",
                                               "just",        "one",
                                               "like",        "get",
                                               "been",        "when",
                                               "what",        "which",
                                               "was",         "were",
                                               "us",          "so",
                                               "out",         "up",
                                               "do",          "good",
                                               "quarter",     "report",
                                               "draft",       "numbers",
                                               "call",        "today",
                                               "tomorrow",    "friday",
                                               "monday",      "tuesday",
                                               "thursday",    "wednesday",
                                               "latest",      "schedule",
                                               "customer",    "feedback",
                                               "release",     "notes",
                                               "design",      "plan",
                                               "proposal",    "contract",
                                               "invoice",     "payment",
                                               "order",       "delivery",
                                               "shipping",    "travel",
                                               "flight",      "hotel",
                                               "booking",     "agenda",
                                               "minutes",     "decision",
                                               "approval",    "pending",
                                               "question",    "answer",
                                               "issue",       "issues",
                                               "problem",     "solution",
                                               "support",     "account",
                                               "access",      "password",
                                               "server",      "database",
                                               "migration",   "migrate",
                                               "performance", "latency",
                                               "index",       "query",
                                               "backup",      "deploy",
                                               "deployment",  "staging",
                                               "production",  "service",
                                               "services",    "version",
                                               "feature",     "features",
                                               "request",     "requests",
                                               "change",      "changes",
                                               "document",    "documents",
                                               "attached",    "attachment",
                                               "file",        "files",
                                               "link",        "details",
                                               "summary",     "office",
                                               "lunch",       "dinner",
                                               "coffee",      "conference",
                                               "workshop",    "training",
                                               "interview",   "candidate",
                                               "hiring",      "offer",
                                               "salary",      "holiday",
                                               "vacation",    "weekend",
                                               "morning",     "afternoon",
                                               "evening",     "deadline",
                                               "progress",    "status",
                                               "risk",        "risks",
                                               "estimate",    "forecast",
                                               "revenue",     "costs",
                                               "sales",       "marketing",
                                               "campaign",    "launch",
                                               "partner",     "partners",
                                               "vendor",      "supplier",
                                               "legal",       "signed",
                                               "signature",   "agreement",
                                               "terms",       "policy",
                                               "security",    "audit",
                                               "compliance",  "quarterly",
                                               "annual",      "monthly",
                                               "weekly",      "daily",
                                               "calendar",    "invite",
                                               "room",        "building",
                                               "parking",     "address",
                                               "phone",       "mobile",
                                               "email",       "message",
                                               "reply",       "forward",
                                               "thread",      "everyone",
                                               "colleagues",  "manager",
                                               "director",    "engineering",
                                               "finance",     "operations",
                                               "research",    "analysis",
                                               "results",     "data",
                                               "numbers",     "chart",
                                               "slides",      "presentation",
                                               "template",    "spreadsheet",
                                               "figures",     "target",
                                               "targets",     "goal",
                                               "goals",       "priority",
                                               "priorities",  "roadmap",
                                               "milestone",   "milestones",
                                               "sprint",      "backlog",
                                               "ticket",      "tickets",
                                               "bug",         "bugs",
                                               "fix",         "fixed",
                                               "test",        "tests",
                                               "testing",     "build",
                                               "builds",      "pipeline",
                                               "monitoring",  "alert",
                                               "alerts",      "incident",
                                               "outage",      "recovery",
                                               "rollback",    "upgrade",
                                               "install",     "configuration",
                                               "settings",    "network",
                                               "storage",     "capacity",
                                               "cluster",     "region",
                                               "clients",     "users",
                                               "community",   "newsletter",
                                               "article",     "articles",
                                               "story",       "stories",
                                               "photos",      "garden",
                                               "family",      "birthday",
                                               "party",       "weather",
                                               "train",       "station",
                                               "airport",     "Lisbon",
                                               "Berlin",      "Madrid",
                                               "Vienna",      "Oslo",
                                               "Toronto",     "Singapore",
                                               "Chicago",     "recipe",
                                               "kitchen",     "school",
                                               "teacher",     "doctor",
                                               "appointment", "insurance",
                                               "apartment",   "landlord",
                                               "receipt",     "refund",
                                               "warranty",    "subscription",
                                               "renewal",     "discount",
                                               "coupon"};

// Fixed phrases dropped into sentences, so phrase searches of common words find real phrases.
inline constexpr std::string_view kPhrases[] = {
    "next quarter",    "let me know",          "thanks for the update", "as discussed",
    "the budget for",  "project update",       "at your convenience",   "sounds good to me",
    "in the meantime", "please find attached", "the release notes",     "end of the week",
    "on the call",     "any questions",        "the draft contract",    "customer feedback"};

// word() takes two words in a hundred from here, each entry equally likely. Several hold é, ü or
// ö, the letters html_escape can turn into named entities.
inline constexpr std::string_view kIntl[] = {
    "café",       "Zürich",     "résumé", "Größe",  "über",   "naïve",    "déjà",    "São",       "Kraków", "Ærø",
    "Łódź",       "señor",      "año",    "façade", "crème",  "brûlée",   "Malmö",   "Göteborg",  "Genève", "Ålesund",
    "Straße",     "Müsli",      "Ärger",  "Köln",   "Bogotá", "Peña",     "Córdoba", "naïveté",   "Über",   "Tórshavn",
    "Æbleskiver", "Smørrebrød", "Dvořák", "Jiří",   "Škoda",  "Besançon", "Nîmes",   "Angoulême", "Cádiz",  "Açores"};

// All 48 entries are plain ASCII, which tail_word and sender() rely on. Reordering or changing
// them renames every invented word, and with them the service senders and their domains.
inline constexpr std::string_view kSyllables[] = {
    "ba",  "ven", "lor", "qui", "ster", "mar", "tel", "dro", "fen", "gal", "hur", "ix",  "jo",  "ka",  "lum", "mon",
    "nor", "pa",  "quo", "ras", "sil",  "tor", "ul",  "vex", "wen", "yar", "zo",  "ce",  "dri", "fla", "gre", "hol",
    "ith", "jan", "kre", "lis", "mu",   "nev", "ost", "pri", "rud", "sca", "tri", "umb", "vor", "wix", "bel", "cor"};
inline constexpr std::string_view kAccented[] = {"é", "ü", "ø", "å", "ö", "è", "ñ", "ç", "á", "ô"};

// person() picks first and last names independently, so two persons can share a name. An accented
// letter used here or in kLast needs an entry in ascii_fold, or it drops out of the mail address.
inline constexpr std::string_view kFirst[] = {
    "Alice",   "Jürgen",  "Søren",   "Zoë",   "François", "Łukasz", "José",   "Ana",       "Björn",  "Chloé",
    "David",   "Emma",    "Farid",   "Greta", "Hiro",     "Inès",   "Jonas",  "Katarzyna", "Luis",   "Mia",
    "Noah",    "Olga",    "Pavel",   "Quinn", "Rosa",     "Tomás",  "Ursula", "Vikram",    "Wen",    "Yusuf",
    "Amélie",  "Bruno",   "Camille", "Dagný", "Élodie",   "Fatma",  "Gökhan", "Hélène",    "Ígor",   "Jana",
    "Kai",     "Léa",     "Mateo",   "Nadia", "Oskar",    "Priya",  "Raúl",   "Sofía",     "Theo",   "Ülle",
    "Valérie", "William", "Xavier",  "Yara",  "Zdeněk",   "Agnès",  "Benoît", "Cristina",  "Dmitri", "Eitan"};
inline constexpr std::string_view kLast[] = {
    "Johnson",   "Müller",  "Ødegård", "Lefèvre", "Wiśniewski", "Núñez",    "Conceição", "Åkesson",   "Dubois",
    "Eriksson",  "Fischer", "García",  "Hansen",  "Ivanova",    "Jensen",   "Kowalski",  "Lund",      "Nakamura",
    "Okafor",    "Petrov",  "Quist",   "Rossi",   "Schmidt",    "Tanaka",   "Ueda",      "Varga",     "Weber",
    "Yilmaz",    "Zhang",   "Brontë",  "Čapek",   "Dvořáková",  "Ferreira", "Gómez",     "Håkansson", "Ibáñez",
    "Jørgensen", "Kühn",    "López",   "Martín",  "Nørgaard",   "O'Brien",  "Pérez",     "Ramírez",   "Sánchez",
    "Thérien",   "Uğur",    "Vásquez", "Wójcik",  "Żukowski",   "Andersen", "Becker",    "Costa",     "Daly"};
inline constexpr std::string_view kDomains[] = {
    "northwind.example", "contoso.example",   "fabrikam.example", "tailspin.example",  "adatum.example",
    "litware.example",   "proseware.example", "wingtip.example",  "woodgrove.example", "fourthcoffee.example",
    "gmail.example",     "outlook.example",   "posteo.example",   "uni-wien.example",  "kth.example"};
// These go into addresses unchanged, in front of the @, so they have to stay plain ASCII without
// spaces.
inline constexpr std::string_view kServices[] = {"news",    "digest", "updates",       "billing", "orders",
                                                 "noreply", "alerts", "notifications", "hello",   "team"};
// Thread::list stores an index into this table, and the domain of a list is derived from that same
// index.
inline constexpr std::string_view kLists[] = {"dev",     "announce", "users",     "infra", "design",
                                              "release", "security", "community", "help",  "general"};
inline constexpr std::string_view kMeName = "Robin Meyer";
inline constexpr std::string_view kMeAddress = "robin.meyer@home.example";
// The Zipf draw favours low numbers, so person 0 writes more often than any other.
inline constexpr int kPeople = 3000;                          // distinct persons writing
inline constexpr int kSenders = 400;                          // newsletters, notifications, shops
inline constexpr int kTail = 40'000;                          // invented words of the long tail
inline constexpr std::int64_t kFirstDay = 1'514'764'800'000;  // 2018-01-01 UTC
// Counted as 365 days each, which makes 2,920 days, two short of eight calendar years. Only the
// start of a thread is held to this span; replies may fall after it.
inline constexpr std::int64_t kYears = 8;

// Ranks drawn with probability proportional to 1 / (rank + 1)^s.
class Zipf {
 public:
  // Stores running sums of the weights and then divides by the total, which makes the last entry
  // exactly 1. For n = 3 and s = 1 the weights 1, 0.5 and 0.333 sum to 1.833, and the table
  // becomes 0.545, 0.818, 1.
  Zipf(int n, double s) : cdf_(static_cast<std::size_t>(n)) {
    double sum = 0;
    for (int k = 0; k < n; ++k) cdf_[static_cast<std::size_t>(k)] = sum += 1.0 / std::pow(k + 1.0, s);
    for (auto& c : cdf_) c /= sum;
  }
  int draw(Rng& r) const {
    // The first entry not below the uniform number gives the rank, found by binary search. With
    // the table 0.545, 0.818, 1, a draw of 0.6 gives rank 1.
    return static_cast<int>(std::lower_bound(cdf_.begin(), cdf_.end(), r.unit()) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

// Turns two numbers into one well-spread 64-bit value by seeding a generator with both and taking
// its first output. The same pair gives the same value at any time, which lets callers derive
// independent streams without sharing a generator.
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  Rng r(a * 0x9E3779B97F4A7C15ULL ^ (b + 0x632BE59BD9B4E019ULL));
  return r.next();
}

// The invented word of a rank: two to four syllables, about one in twenty with an accented letter.
inline std::string tail_word(int rank) {
  // The stream depends on the rank alone, so a word can be made again whenever it is needed and no
  // table of 40,000 strings is kept. Different ranks may give the same word: two syllables without
  // an accent have only 48 × 48 = 2,304 combinations.
  Rng r(mix(0x7a11, static_cast<std::uint64_t>(rank)));
  std::string w;
  const int n = 2 + static_cast<int>(r.below(3));
  for (int s = 0; s < n; ++s) w += r.pick(kSyllables);
  // The accent goes in at byte 2, 3 or 4 of an ASCII word at least four bytes long. It therefore
  // never comes first, so sender() can capitalize the first byte, and it never splits another
  // character.
  if (r.chance(0.05)) w.insert(std::min<std::size_t>(w.size(), 2 + r.below(3)), r.pick(kAccented));
  return w;
}

// Hashes the bytes of a string so that signatures() can seed a generator by domain. Reading them
// as unsigned char matters, since a negative char would set the upper bits of the xor. std::hash
// would not do, as its values differ between libraries.
inline std::uint64_t fnv(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// Makes the part of an address or domain that comes from a name: ASCII letters and digits in lower
// case, dots and hyphens kept, other ASCII dropped, accented letters replaced from the table.
// "O'Brien" gives "obrien" and "Łukasz" gives "lukasz". A letter missing from the table
// disappears.
inline std::string ascii_fold(std::string_view s) {
  // Built once, on the first call. The transparent comparator std::less<> lets find() take a
  // string_view without making a string for each letter.
  static const std::map<std::string, std::string, std::less<>> kFold = {
      {"ä", "a"}, {"ü", "u"}, {"ö", "o"}, {"ø", "o"},  {"Ø", "o"},  {"å", "a"},  {"Å", "a"}, {"é", "e"}, {"è", "e"},
      {"ê", "e"}, {"ë", "e"}, {"É", "e"}, {"á", "a"},  {"à", "a"},  {"ã", "a"},  {"í", "i"}, {"Í", "i"}, {"ó", "o"},
      {"ô", "o"}, {"ú", "u"}, {"Ü", "u"}, {"ñ", "n"},  {"ç", "c"},  {"ł", "l"},  {"Ł", "l"}, {"ś", "s"}, {"ń", "n"},
      {"ř", "r"}, {"ě", "e"}, {"Č", "c"}, {"č", "c"},  {"ž", "z"},  {"Ż", "z"},  {"ğ", "g"}, {"ý", "y"}, {"ï", "i"},
      {"î", "i"}, {"â", "a"}, {"û", "u"}, {"Æ", "ae"}, {"æ", "ae"}, {"ß", "ss"}, {"ö", "o"}, {"Ö", "o"}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (std::isalnum(c) || c == '.' || c == '-') out += static_cast<char>(std::tolower(c));
      ++i;
      continue;
    }
    // The lead byte tells how many bytes the character has, so the whole of it is looked up and
    // skipped at once. This needs valid UTF-8: "ø" starts with 0xC3 and takes two bytes.
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    auto it = kFold.find(s.substr(i, len));
    if (it != kFold.end()) out += it->second;
    i += len;
  }
  return out;
}

// RFC 2047 words for a header value that is not ASCII, B or Q as mailers do.
inline std::string header_text(std::string_view s, bool q) {
  // A value that is ASCII throughout is returned as it stands, so encoded words appear only where
  // they are needed, and `q` has no effect on it.
  if (gen_detail::ascii(s)) return std::string(s);
  if (!q) return "=?UTF-8?B?" + corpus_detail::base64(s, false) + "?=";
  static constexpr char hex[] = "0123456789ABCDEF";
  // In the Q form a space becomes an underscore, letters and digits stay, and every other byte
  // becomes an equals sign with two hex digits, so "é" is written =C3=A9. Underscores and equals
  // signs in the text are encoded too, which keeps the result unambiguous.
  std::string out = "=?utf-8?Q?";
  for (unsigned char c : s) {
    if (c == ' ')
      out += '_';
    else if (std::isalnum(c))
      out += static_cast<char>(c);
    else
      out += {'=', hex[c >> 4], hex[c & 15]};
  }
  return out + "?=";
}

inline std::string quote_name(std::string_view name, bool q) {
  // Encoded words are not recognized inside quotation marks, so a name that needs encoding goes
  // out without them. An ASCII name is quoted if it holds a comma, dot, apostrophe or quotation
  // mark; a bare comma would end the address. O'Brien is the surname that takes this path.
  if (!gen_detail::ascii(name)) return header_text(name, q);
  if (name.find_first_of(",.'\"") != std::string_view::npos) return "\"" + std::string(name) + "\"";
  return std::string(name);
}

// RFC 5322 date with a zone, as the sender's clock wrote it.
inline std::string mail_date(std::int64_t ms, int zone_minutes) {
  // Shifting the time by the zone first makes gmtime_r return the sender's wall-clock fields. The
  // first millisecond of 2018 at -300 minutes is written as Sun, 31 Dec 2017 19:00:00 -0500.
  // Milliseconds are cut off.
  const std::time_t t = ms / 1000 + zone_minutes * 60;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64], zone[8];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S", &tm);
  // The sign is written separately, so hours and minutes are taken from the absolute value: 330
  // gives +0530 and -420 gives -0700.
  const int z = std::abs(zone_minutes);
  std::snprintf(zone, sizeof zone, "%c%02d%02d", zone_minutes < 0 ? '-' : '+', z / 60, z % 60);
  return std::string(buf) + " " + zone;
}

// Escapes text for use between tags. With `entities` set, é, ü and ö become named entities and the
// extra ++i skips their second byte; all other non-ASCII text is copied byte by byte and stays
// UTF-8. The caller must not pass markup, as its angle brackets would be escaped.
inline std::string html_escape(std::string_view s, bool entities) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (entities && s.substr(i, 2) == "é")
      out += "&eacute;", ++i;
    else if (entities && s.substr(i, 2) == "ü")
      out += "&uuml;", ++i;
    else if (entities && s.substr(i, 2) == "ö")
      out += "&ouml;", ++i;
    else
      out += c;
  }
  return out;
}

// Text wrapped at about 72 columns, lines ending in CRLF.
inline std::string wrap(std::string_view para) {
  std::string out;
  std::size_t start = 0, col_start = 0;
  for (std::size_t k = 0; k < para.size(); ++k) {
    // A line breaks at the first space after 72 bytes, so every line but the last has at least 73
    // bytes and no word is split. The space itself is dropped. Bytes are counted and not
    // characters, so accented text breaks a little earlier on screen.
    if (para[k] == ' ' && k - col_start > 72) {
      out.append(para.substr(start, k - start));
      out += "\r\n";
      start = col_start = k + 1;
    }
  }
  out.append(para.substr(start));
  return out;
}

// Gives `n` bytes that begin with `magic`, or just `magic` when that is longer. The rest is random
// and so hardly compresses, much like real PDF and image data.
inline std::string random_bytes(Rng& r, std::size_t n, std::string_view magic) {
  std::string data(magic);
  data.resize(std::max(n, magic.size()));
  for (std::size_t k = magic.size(); k < data.size(); k += 8) {
    const std::uint64_t v = r.next();
    // Each draw fills eight bytes, lowest first, by shifting, so the bytes do not depend on the
    // byte order of the machine. The second condition stops inside the last group when the size is
    // not a multiple of eight.
    for (std::size_t b = 0; b < 8 && k + b < data.size(); ++b) data[k + b] = static_cast<char>(v >> (8 * b));
  }
  return data;
}

// Log-normal size in bytes around `median`, held to [lo, hi].
inline std::size_t lognormal(Rng& r, double median, double sigma, double lo, double hi) {
  // The lower bound keeps the logarithm below finite if the draw is zero.
  const double u1 = std::max(r.unit(), 1e-12), u2 = r.unit();
  // The Box-Muller transform: two uniform numbers give one from the standard normal distribution.
  // At z = 0 the size is the median itself; with a median of 30,000 and sigma 0.9, z = 1 gives
  // about 73,800.
  const double z = std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  return static_cast<std::size_t>(std::clamp(median * std::exp(sigma * z), lo, hi));
}

}  // namespace corpus_detail

// Memory grows with the number of threads and messages planned, not with the size of the mail,
// since a body exists only while its message is being returned.
class MailCorpus {
  using Rng = bench::Rng;

 public:
  enum Kind : std::uint8_t { Conversation, List, Newsletter, Notification, Receipt, Invitation, Forward };

  MailCorpus(std::uint64_t seed, int count)
      : seed_(seed),
        words_(std::size(corpus_detail::kCommon) + corpus_detail::kTail, 1.0),
        tail_(corpus_detail::kTail, 0.9),
        people_(corpus_detail::kPeople, 0.9),
        senders_(corpus_detail::kSenders, 0.8) {
    // The plan draws from people_ and senders_, so it has to run after the members above are
    // built.
    plan(count);
  }

  bool done() const { return next_ >= order_.size(); }
  std::size_t size() const { return order_.size(); }

  // The next message, with its date and its labels as Maildir flags keep them: recent mail is often unread,
  // a few threads are starred.
  CorpusMessage next() {
    // The index is not checked, so the caller has to test done() first. Slots are consumed in date
    // order, and there is no way back to an earlier one.
    const Slot& s = order_[next_++];
    CorpusMessage out;
    // render() appends to the visible text, so it must be given fresh, empty strings.
    out.msg.raw.raw = render(s, out.visible);
    out.msg.raw.internal_date = s.date;
    // Labels have a stream of their own, so changes to the way a message is rendered leave its
    // labels as they were.
    Rng r(key(s.thread, s.pos, 0x1ab));
    auto& l = out.msg.raw.label_ids;
    l.emplace_back("INBOX");
    // Recent means within 60 days of the newest message in the corpus, not of today. Half of that
    // mail is unread, against one message in fifty before it.
    if (r.chance(s.date > last_date_ - 60LL * 86'400'000 ? 0.5 : 0.02)) l.emplace_back("UNREAD");
    // The star belongs to the thread, so its messages are either all starred or all not.
    if (threads_[static_cast<std::size_t>(s.thread)].starred) l.emplace_back("STARRED");
    return out;
  }

 private:
  struct Thread {
    Kind kind = Conversation;
    int size = 1;
    int origin = 0;           // person (conversations, lists, forwards) or sender (others)
    std::vector<int> others;  // further persons; -1 is me
    // An index into kLists for the kind List, -1 for all other kinds.
    int list = -1;
    bool starred = false;
    // Milliseconds since 1970. Later code reads the dates in the slots instead, because replies
    // and the added milliseconds move a message away from this value.
    std::int64_t start = 0;
  };
  // One message of the plan: its date in milliseconds, the index of its thread in threads_ and its
  // position there, where 0 is the opening message.
  struct Slot {
    std::int64_t date;
    int thread, pos;
  };

  // Threads until `count` messages, then every message in date order (a thread's stay in order).
  void plan(int count) {
    using namespace corpus_detail;
    // One stream plans all threads in turn. With the same seed a larger count therefore starts
    // with the same threads, except for the one the smaller count cut short, and adds new ones
    // after them.
    Rng r(mix(seed_, 0x91a4));
    // 252,288,000,000 milliseconds. Starts are spread over it by a power of 0.6, so half of the
    // threads begin after about 66 percent of the span, as 0.5^0.6 is 0.66.
    const std::int64_t span = kYears * 365 * 86'400'000LL;
    int total = 0;
    while (total < count) {
      Thread th;
      const double k = r.unit();
      // Shares of threads, not of messages: 40 percent conversations, 12 lists, 20 newsletters, 12
      // notifications, 6 receipts, 5 invitations and 5 forwards. Conversations and lists have a
      // larger share of the messages because their threads are longer.
      th.kind = k < 0.40   ? Conversation
                : k < 0.52 ? List
                : k < 0.72 ? Newsletter
                : k < 0.84 ? Notification
                : k < 0.90 ? Receipt
                : k < 0.95 ? Invitation
                           : Forward;
      // The power pushes sizes down: a draw of 0.5 gives 0.5^2.6 × 20 = 3.3 and so four messages,
      // while every draw below about 0.32 gives a single one. Kinds without a branch here keep the
      // size of one.
      if (th.kind == Conversation || th.kind == List) {
        // 1..20, most threads short.
        th.size = std::min(20, 1 + static_cast<int>(std::floor(std::pow(r.unit(), 2.6) * 20)));
      } else if (th.kind == Invitation) {
        // The second message of an invitation is its cancellation.
        th.size = r.chance(0.2) ? 2 : 1;
      }
      // Cuts the last thread so that the total comes to exactly `count`. With a count of zero or
      // less the loop never runs and the corpus is empty.
      th.size = std::min(th.size, count - total);
      const bool person = th.kind == Conversation || th.kind == List || th.kind == Forward || th.kind == Invitation;
      // The number means a person or a service sender depending on the kind, so whoever reads
      // `origin` has to look at the kind first, as from_of does.
      th.origin = person ? people_.draw(r) : senders_.draw(r);
      const int n_others = th.kind == List ? 3 : 1 + static_cast<int>(r.below(2));
      // The same person may be drawn twice, or be the one who started the thread; nothing here
      // removes duplicates.
      for (int o = 0; o < n_others; ++o) th.others.push_back(r.chance(0.6) ? -1 : people_.draw(r));
      // At least one other was drawn, so the first element exists. In a conversation this makes
      // the second message my own reply, because from_of gives position 1 to others[0].
      if (th.kind == Conversation || th.kind == Invitation) th.others[0] = -1;  // written to me
      if (th.kind == List) th.list = static_cast<int>(r.below(std::size(kLists)));
      th.starred = r.chance(0.03);
      // More mail in later years: the start's share of the span grows as u^0.6.
      th.start = kFirstDay + static_cast<std::int64_t>(std::pow(r.unit(), 0.6) * static_cast<double>(span));
      std::int64_t d = th.start;
      for (int p = 0; p < th.size; ++p) {
        // A reply comes at least one minute after the message before it, plus an exponential delay
        // with a mean of nine hours. The bound of 1e-9 keeps the logarithm finite and limits the
        // delay to about 187 hours.
        if (p) d += 60'000 + static_cast<std::int64_t>(-std::log(std::max(r.unit(), 1e-9)) * 9 * 3'600'000);
        // The added part is under one second and is not carried into `d`. With a minute or more
        // between messages it cannot swap two of the same thread.
        order_.push_back({d + static_cast<std::int64_t>(r.below(1000)), static_cast<int>(threads_.size()), p});
      }
      total += th.size;
      threads_.push_back(std::move(th));
    }
    // Stable, so messages with equal dates keep the order in which they were planned.
    std::stable_sort(order_.begin(), order_.end(), [](const Slot& a, const Slot& b) { return a.date < b.date; });
    // next() measures how recent a message is from here, so this has to be set before the first
    // one is taken.
    last_date_ = order_.empty() ? 0 : order_.back().date;
  }

  // Names a random stream by purpose (the salt) and message. The factor 64 keeps thread and
  // position apart as long as positions stay below 64, and threads end at 20 messages: thread 3,
  // position 2 gives 194. Asking with the same arguments yields the same stream again, whatever
  // was drawn in between.
  std::uint64_t key(int thread, int pos, std::uint64_t salt) const {
    return corpus_detail::mix(seed_ ^ salt, static_cast<std::uint64_t>(thread) * 64 + static_cast<std::uint64_t>(pos));
  }

  // A person: name, address.
  static std::pair<std::string, std::string> person(int p) {
    using namespace corpus_detail;
    // Negative numbers are me, matching the -1 that plan() puts into `others`.
    if (p < 0) return {std::string(kMeName), std::string(kMeAddress)};
    // The three numbers drawn most often have fixed names and addresses, so there is plenty of
    // mail from senders whose names are known beforehand.
    if (p == 0) return {"Alice Johnson", "alice.johnson@northwind.example"};
    if (p == 1) return {"Jürgen Müller", "juergen.mueller@contoso.example"};
    if (p == 2) return {"Søren Ødegård", "soren@fabrikam.example"};
    Rng r(mix(0x9e0, static_cast<std::uint64_t>(p)));
    const std::string first(r.pick(kFirst)), last(r.pick(kLast));
    const std::string domain(r.pick(kDomains));
    // Six in ten addresses are first.last, two in ten an initial and the last name, two in ten the
    // first name and a number. Zoë Núñez can be zoe.nunez, znunez or, say, zoe17. The second
    // chance is drawn only when the first fails, so its 0.5 applies to the remaining 0.4.
    std::string local = r.chance(0.6)   ? ascii_fold(first) + "." + ascii_fold(last)
                        : r.chance(0.5) ? ascii_fold(first).substr(0, 1) + ascii_fold(last)
                                        : ascii_fold(first) + std::to_string(r.below(100));
    return {first + " " + last, local + "@" + domain};
  }

  // A service sender: name, address, its domain.
  static std::array<std::string, 3> sender(int s) {
    using namespace corpus_detail;
    // Name, address and domain are drawn together from the number, so from_of and the newsletter
    // body can each call this and agree.
    Rng r(mix(0x5e7d, static_cast<std::uint64_t>(s)));
    std::string brand = tail_word(1000 + s * 7);
    // Changing one byte is enough, as an invented word always starts with an ASCII letter.
    brand[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(brand[0])));
    const std::string who(r.pick(kServices));
    // Folding also turns the capital just made back to lower case and takes any accent out of the
    // domain.
    const std::string domain = ascii_fold(brand) + ".example";
    return {brand + (r.chance(0.5) ? "" : " " + std::string(r.pick(kLast))), who + "@" + domain, domain};
  }

  std::string word(Rng& r) const {
    using namespace corpus_detail;
    if (r.chance(0.02)) return std::string(r.pick(kIntl));
    // One Zipf law over the common words and then the invented ones.
    const auto k = static_cast<std::size_t>(words_.draw(r));
    // Ranks below the size of kCommon are common words; those above are shifted down, so that the
    // first of them is invented word 0. Both halves must match the table size given to words_ in
    // the constructor.
    return k < std::size(kCommon) ? std::string(kCommon[k]) : tail_word(static_cast<int>(k - std::size(kCommon)));
  }

  std::string sentence(Rng& r, int words = 0, bool stop = true) const {
    using namespace corpus_detail;
    // Zero asks for a random length of 5 to 18 words.
    if (!words) words = 5 + static_cast<int>(r.below(14));
    std::string s;
    for (int w = 0; w < words; ++w) {
      if (w) s += ' ';
      // A phrase counts as one word, so a sentence can turn out longer than requested. It is added
      // as it is written in the table, even at the start.
      if (r.chance(0.04)) {
        s += r.pick(kPhrases);
        continue;
      }
      std::string x = word(r);
      // Only an ASCII letter can be raised by subtracting 32; a word that begins with an accented
      // letter keeps its case.
      if (w == 0 && !x.empty() && x[0] >= 'a' && x[0] <= 'z') x[0] = static_cast<char>(x[0] - 32);
      s += x;
    }
    // Titles and subjects pass false and end without a mark. No number is drawn for them here.
    if (stop) s += r.chance(0.15) ? "?" : ".";
    return s;
  }

  // Paragraphs separated by a blank line, lines CRLF.
  std::string paragraphs(Rng& r, int n) const {
    std::string out;
    for (int p = 0; p < n; ++p) {
      std::string para;
      // The count of two to five sentences is drawn once, in the loop's first clause, and then
      // counted down.
      for (int s = 2 + static_cast<int>(r.below(4)); s > 0; --s) {
        if (!para.empty()) para += ' ';
        para += sentence(r);
      }
      // The blank line goes between paragraphs and not after the last. to_html_paragraphs splits
      // on exactly this sequence.
      if (p) out += "\r\n\r\n";
      out += corpus_detail::wrap(para);
    }
    return out;
  }

  std::string subject_of(int t) const {
    using namespace corpus_detail;
    const Thread& th = threads_[static_cast<std::size_t>(t)];
    // Keyed by position 0, so every message of a thread gets the same subject and render() only
    // has to put the reply prefix before it.
    Rng r(key(t, 0, 0x5b));
    std::string s = sentence(r, 2 + static_cast<int>(r.below(6)), false);
    switch (th.kind) {
      case List:
        return "[" + std::string(kLists[static_cast<std::size_t>(th.list)]) + "] " + s;
      case Receipt:
        return "Your receipt #" + std::to_string(100000 + r.below(900000)) + ": " + s;
      case Invitation:
        return "Invitation: " + s;
      case Forward:
        // forward_body removes these five characters to recover the subject of the original, so
        // the prefix and the number there have to change together.
        return "Fwd: " + s;
      default:
        return s;
    }
  }

  // What message `pos` of thread `t` says in its own words (quotes and signatures apart).
  std::string own_text(int t, int pos) const {
    const Thread& th = threads_[static_cast<std::size_t>(t)];
    // A stream used for nothing else. The author's message and the reply quoting it both call this
    // method and get identical text, no matter what else has been drawn for either.
    Rng r(key(t, pos, 0x7e));
    const int n = th.kind == Conversation || th.kind == List ? 1 + static_cast<int>(r.below(4)) : 2;
    return paragraphs(r, n);
  }

  struct Party {
    std::string name, address;
  };
  Party from_of(int t, int pos) const {
    const Thread& th = threads_[static_cast<std::size_t>(t)];
    // Service mail comes from the same sender at any position, and `origin` is then a number for
    // sender() and not for person().
    if (th.kind == Newsletter || th.kind == Notification || th.kind == Receipt) {
      auto s = sender(th.origin);
      return {s[0], s[1]};
    }
    if (pos == 0) {
      auto p = person(th.origin);
      return {p.first, p.second};
    }
    // Replies alternate between the people of the thread.
    const std::size_t k = static_cast<std::size_t>(pos) % (th.others.size() + 1);
    // With two others, positions 3, 4 and 5 go to the thread's origin, others[0] and others[1].
    // plan() gives each thread at least one other, so the index is valid.
    auto p = person(k == 0 ? th.origin : th.others[k - 1]);
    return {p.first, p.second};
  }

  static std::string message_id(std::uint64_t seed, int t, int pos, std::string_view address) {
    // Depends only on its arguments, so a reply can work out the IDs of earlier messages without a
    // lookup. For that the address has to be the one of that message's own author, since its
    // domain ends the ID.
    return "<" + corpus_detail::hex8(corpus_detail::mix(seed, static_cast<std::uint64_t>(t) * 64 + pos)) + "." +
           std::to_string(pos) + "@" + std::string(address.substr(address.find('@') + 1)) + ">";
  }

  // ---- MIME pieces; every text part records what it shows ----

  static std::string text_part(Rng& r, std::string_view subtype, const std::string& text) {
    // ASCII text goes out unencoded. Other text is base64 in 15 of 100 cases and quoted-printable
    // in the rest, so a reader of the corpus has to decode all three. A number is drawn only for
    // text that is not ASCII.
    if (gen_detail::ascii(text))
      return "Content-Type: text/" + std::string(subtype) +
             "; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" + text;
    if (r.chance(0.15))
      return "Content-Type: text/" + std::string(subtype) +
             "; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" + corpus_detail::base64(text, true);
    return "Content-Type: text/" + std::string(subtype) +
           "; charset=\"UTF-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           gen_detail::quoted_printable(text);
  }

  static std::string multipart(std::string_view subtype, const std::string& boundary,
                               const std::vector<std::string>& parts, std::string_view extra = {}) {
    std::string out = "Content-Type: multipart/" + std::string(subtype) + "; boundary=\"" + boundary + "\"" +
                      std::string(extra) + "\r\n\r\n";
    // Text before the first boundary is not displayed by mail readers, so it is not recorded as
    // visible.
    if (subtype == "alternative") out += "This is a multi-part message in MIME format.\r\n\r\n";
    // Each part brings its own headers, beginning with Content-Type, and the blank line after
    // them. The line break that follows belongs to the next boundary, not to the content. Nested
    // multiparts work because callers give each level a different prefix or random number.
    for (const auto& p : parts) out += "--" + boundary + "\r\n" + p + "\r\n";
    return out + "--" + boundary + "--\r\n";
  }

  static std::string attachment(std::string_view type, const std::string& name, const std::string& data,
                                bool inline_part = false, std::string_view cid = {}) {
    std::string h = "Content-Type: " + std::string(type) + "; name=\"" + name + "\"\r\n";
    h += std::string("Content-Disposition: ") + (inline_part ? "inline" : "attachment") + "; filename=\"" + name +
         "\"\r\n";
    // Written just for parts that the message itself may refer to, such as a logo inside
    // multipart/related.
    if (!cid.empty()) h += "Content-ID: <" + std::string(cid) + ">\r\n";
    return h + "Content-Transfer-Encoding: base64\r\n\r\n" + corpus_detail::base64(data, true);
  }

  std::string file_attachment(Rng& r) const {
    using namespace corpus_detail;
    // One draw chooses the type: 55 percent PDF, 30 percent JPEG, 15 percent PNG. Neither the name
    // nor the content of a file is recorded as visible text.
    const double k = r.unit();
    std::string name = tail_word(tail_.draw(r)) + "_" + std::string(r.pick(kCommon));
    if (k < 0.55)
      return attachment("application/pdf", name + ".pdf",
                        random_bytes(r, lognormal(r, 30'000, 0.9, 3'000, 400'000), "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n"));
    if (k < 0.85)
      return attachment("image/jpeg", "IMG_" + std::to_string(1000 + r.below(9000)) + ".jpg",
                        random_bytes(r, lognormal(r, 40'000, 0.8, 4'000, 300'000), "\xFF\xD8\xFF\xE0\0\x10JFIF"));
    return attachment("image/png", name + ".png",
                      random_bytes(r, lognormal(r, 12'000, 0.8, 1'000, 120'000), "\x89PNG\r\n\x1A\n"));
  }

  // The sender's signature in plain text, and the HTML alternative's footer, which says more.
  std::pair<std::string, std::string> signatures(const Party& from, Rng& r, std::string& html_only) const {
    using namespace corpus_detail;
    const std::string domain = from.address.substr(from.address.find('@') + 1);
    // Seeded by domain, so everyone writing from one domain has the same role word and the same
    // notice, as colleagues share a footer. The word before the role comes from the message's own
    // stream and varies.
    Rng d(mix(0xf00, fnv(domain)));
    const std::string role(d.pick(kCommon));
    const std::string plain = "--\r\n" + from.name + "\r\n" + std::string(r.pick(kCommon)) + " " + role + ", " + domain;
    std::string notice = "This message and its " + tail_word(tail_.draw(d)) + " are confidential to " + domain + ". " +
                         sentence(d, 8) + " " + sentence(d, 6);
    // Only the notice is reported, because name and domain also stand in the plain signature. The
    // caller keeps it if it really builds an HTML part and drops it otherwise.
    html_only += notice + "\n";
    std::string html = "<div style=\"color:#555;font-size:12px\"><p>" + corpus_detail::html_escape(from.name, false) +
                       "<br>" + corpus_detail::html_escape(domain, false) +
                       "</p><p style=\"font-size:10px;color:#999\">" + corpus_detail::html_escape(notice, true) +
                       "</p></div>";
    return {plain, html};
  }

  static std::string to_html_paragraphs(const std::string& text, bool entities) {
    std::string out;
    std::size_t start = 0;
    // The comparison includes the end, so empty text still gives one empty paragraph. After the
    // last piece `start` lies beyond the end and the loop stops.
    while (start <= text.size()) {
      std::size_t end = text.find("\r\n\r\n", start);
      if (end == std::string::npos) end = text.size();
      std::string para = text.substr(start, end - start);
      // Line ends inside a paragraph become spaces, two for each CRLF. HTML shows them as one, so
      // the wrapping of the plain text does not carry over.
      for (auto& c : para)
        if (c == '\r' || c == '\n') c = ' ';
      out += "<p>" + corpus_detail::html_escape(para, entities) + "</p>\r\n";
      start = end + 4;
    }
    return out;
  }

  static std::string quoted(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    // Runs like the loop in to_html_paragraphs but line by line, so the blank lines between
    // paragraphs are marked as quoted too.
    while (start <= text.size()) {
      std::size_t end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      out += "> " + text.substr(start, end - start) + "\r\n";
      start = end + 2;
    }
    return out;
  }

  // Puts the markup into a page as it stands, so callers have to escape their text first.
  static std::string html_page(const std::string& inner) {
    return "<!DOCTYPE html>\r\n<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
           "<style type=\"text/css\">body{font-family:-apple-system,Helvetica,Arial,sans-serif;font-size:14px;"
           "color:#202124}p{margin:0 0 12px}blockquote{margin:0 0 0 .8ex;border-left:1px solid #ccc;"
           "padding-left:1ex}</style></head>\r\n<body>\r\n" +
           inner + "</body></html>\r\n";
  }

  // A person's message: text, quote of the previous one, signature; plain or alternative, maybe a file.
  std::string person_body(Rng& r, int t, int pos, const Party& from, std::array<std::string, 5>& vis, bool list,
                          std::string_view list_name, std::string_view list_domain) const {
    using namespace corpus_detail;
    const std::string own = own_text(t, pos);
    std::string plain = own;
    // Recorded with its line breaks as wrapped. That does no harm, because long_words looks only
    // at runs of letters and digits.
    vis[static_cast<int>(Shown::Plain)] += own + "\n";
    std::string quote;
    if (pos > 0) {
      const Party prev = from_of(t, pos - 1);
      // Quotes only what the previous author wrote, without the quote that message had itself, so
      // messages do not grow with the length of the thread. The line naming the author and date is
      // not recorded as visible.
      quote = "On " + mail_date(order_date(t, pos - 1), 0) + ", " + prev.name + " <" + prev.address + "> wrote:\r\n" +
              quoted(own_text(t, pos - 1));
      vis[static_cast<int>(Shown::Plain)] += own_text(t, pos - 1) + "\n";
    }
    std::string html_only;
    auto [sig_plain, sig_html] = signatures(from, r, html_only);
    // The order in the plain text is own words, signature, quote and list footer, so replies stand
    // above what they answer. The footer is left out of the visible record.
    plain += "\r\n\r\n" + sig_plain + "\r\n";
    vis[static_cast<int>(Shown::Plain)] += sig_plain + "\n";
    std::string list_footer;
    if (list) {
      list_footer = "_______________________________________________\r\n" + std::string(list_name) +
                    " mailing list\r\n" + std::string(list_name) + "@lists." + std::string(list_domain) +
                    "\r\nhttps://lists." + std::string(list_domain) + "/mailman/listinfo/" + std::string(list_name) +
                    "\r\n";
    }
    if (!quote.empty()) plain += "\r\n" + quote;
    plain += list_footer;
    // List mail is always plain text. For other mail about 55 in 100 get an HTML version as well.
    const bool alternative = !list && r.chance(0.55);
    std::string body;
    if (alternative) {
      std::string inner = "<div dir=\"ltr\">" + to_html_paragraphs(own, r.chance(0.3)) + "</div>\r\n" + sig_html;
      if (pos > 0)
        inner += "<div class=\"gmail_quote\"><blockquote class=\"gmail_quote\">" +
                 to_html_paragraphs(own_text(t, pos - 1), false) + "</blockquote></div>\r\n";
      // The HTML part repeats the message and the quote, which are already recorded as plain text,
      // so just the words found nowhere else are added. A hit on one of these shows that the HTML
      // part was read.
      vis[static_cast<int>(Shown::Html)] += html_only;
      std::string html = text_part(r, "html", html_page(inner));
      // The plain version goes first, since multipart/alternative lists its parts from the
      // simplest to the richest.
      body = multipart("alternative", "00000000" + hex8(r.next()), {text_part(r, "plain", plain), html});
      if (r.chance(0.2)) {
        // A logo in the signature, as a related part.
        const std::string cid = "logo." + hex8(r.next()) + "@" + from.address.substr(from.address.find('@') + 1);
        // The finished alternative becomes the first part of a related one, and the type parameter
        // names that first part. Nesting then runs mixed, related, alternative.
        body = multipart("related", "rel-" + hex8(r.next()),
                         {body, attachment("image/png", "logo.png",
                                           random_bytes(r, 2'000 + r.below(6'000), "\x89PNG\r\n\x1A\n"), true, cid)},
                         "; type=\"multipart/alternative\"");
      }
    } else {
      body = text_part(r, "plain", plain);
    }
    // A file is added last, around everything built so far: to 3 in 100 list messages and 14 in
    // 100 others.
    if (r.chance(list ? 0.03 : 0.14)) body = multipart("mixed", "mix-" + hex8(r.next()), {body, file_attachment(r)});
    return body;
  }

  std::string newsletter_body(Rng& r, int t, const std::array<std::string, 3>& s, std::array<std::string, 5>& vis,
                              bool receipt, bool notification) const {
    using namespace corpus_detail;
    // Position 0 is enough here, because plan() gives newsletters, notifications and receipts one
    // message each.
    const std::string own = own_text(t, 0);
    std::string inner =
        "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
        "style=\"background:#f4f4f4\"><tr><td align=\"center\"><table width=\"600\" cellpadding=\"0\" "
        "cellspacing=\"0\" style=\"background:#ffffff\">\r\n<tr><td style=\"padding:24px\"><img src=\"https://cdn." +
        s[2] + "/img/logo-" + hex8(r.next()) + ".png\" width=\"140\" height=\"40\" alt=\"" + s[0] +
        "\" style=\"display:block\"></td></tr>\r\n";
    // Grows alongside `inner`: what is added to the markup for reading is added here as plain
    // words. Prices and the "Read more" links are left out, so they do not count as visible text.
    std::string text = own;
    inner += "<tr><td style=\"padding:0 24px;font-size:16px;line-height:24px\">" + to_html_paragraphs(own, true) +
             "</td></tr>\r\n";
    // Four to eleven articles for a newsletter, none for a receipt or notification.
    const int articles = receipt || notification ? 0 : 4 + static_cast<int>(r.below(8));
    for (int a = 0; a < articles; ++a) {
      const std::string head = sentence(r, 4 + static_cast<int>(r.below(6)), false);
      const std::string para = sentence(r) + " " + sentence(r) + " " + sentence(r);
      text += "\r\n\r\n" + head + "\r\n" + para;
      inner +=
          "<tr><td style=\"padding:16px 24px;border-top:1px solid #eeeeee\"><h2 style=\"font-size:20px;"
          "margin:0 0 8px\"><a href=\"https://" +
          s[2] + "/r/" + hex8(r.next()) + hex8(r.next()) +
          "?utm_source=newsletter&amp;utm_medium=email&amp;utm_campaign=" + hex8(r.next()) +
          "\" style=\"color:#1a0dab;text-decoration:none\">" + corpus_detail::html_escape(head, true) +
          "</a></h2><p style=\"margin:0;color:#444\">" + corpus_detail::html_escape(para, true) +
          "</p><p><a href=\"https://" + s[2] + "/r/" + hex8(r.next()) +
          "\" style=\"color:#1a73e8\">Read more"
          "</a></p></td></tr>\r\n";
    }
    if (receipt) {
      std::string rows;
      // One to five items. The cents are drawn from 10 to 99, so they have two digits without
      // padding.
      for (int k = 1 + static_cast<int>(r.below(5)); k > 0; --k) {
        const std::string item = sentence(r, 2 + static_cast<int>(r.below(3)), false);
        text += "\r\n" + item;
        rows += "<tr><td style=\"padding:4px 24px\">" + corpus_detail::html_escape(item, true) +
                "</td><td align=\"right\">" + std::to_string(1 + r.below(300)) + "." +
                std::to_string(10 + r.below(90)) + " EUR</td></tr>\r\n";
      }
      inner += rows;
    }
    const std::string footer = "You are receiving this because you subscribed at " + s[2] + ". " + s[0] + ", " +
                               std::to_string(1 + r.below(200)) + " " + tail_word(tail_.draw(r)) + " Street, " +
                               std::string(r.pick(kCommon)) + ". Unsubscribe or change your preferences.";
    inner += "<tr><td style=\"padding:24px;font-size:11px;color:#8a8a8a\">" +
             corpus_detail::html_escape(footer, false) + " <a href=\"https://" + s[2] +
             "/unsubscribe?u=" + hex8(r.next()) +
             "\">Unsubscribe</a></td></tr>\r\n"
             "</table></td></tr></table><img src=\"https://t." +
             s[2] + "/o/" + hex8(r.next()) + ".gif\" width=\"1\" height=\"1\" alt=\"\">\r\n";
    const std::string html = html_page(inner);
    // Newsletters are mostly HTML alone; notifications and receipts mostly have a plain part, with a
    // shorter footer of their own.
    const bool html_only = receipt || notification ? r.chance(0.3) : r.chance(0.75);
    // Without a plain part, everything can be found only in the HTML and is recorded there.
    if (html_only) {
      vis[static_cast<int>(Shown::Html)] += text + "\n" + footer + "\n";
      return text_part(r, "html", html);
    }
    // Both parts contain the main text, so it counts as plain. The long footer is only in the
    // HTML, which makes its words a test of whether that part is read at all. The short footer of
    // the plain part is not recorded.
    vis[static_cast<int>(Shown::Plain)] += text + "\n";
    vis[static_cast<int>(Shown::Html)] += footer + "\n";
    const std::string plain = text + "\r\n\r\n--\r\nUnsubscribe: https://" + s[2] + "/unsubscribe\r\n";
    return multipart("alternative", "b1_" + hex8(r.next()), {text_part(r, "plain", plain), text_part(r, "html", html)});
  }

  static std::string ics_text(std::string_view v) {
    std::string out;
    for (char c : v) {
      // A line break inside a value is written as a backslash and the letter n, as a real one
      // would end the content line. Commas, semicolons and backslashes get a backslash in front,
      // so "Oslo, Room 2" becomes "Oslo\, Room 2".
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      if (c == ',' || c == ';' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  }
  // Content lines folded at 75 octets, never inside a UTF-8 sequence.
  static std::string ics_fold(const std::string& line) {
    std::string out;
    std::size_t col = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      // Breaking from column 73 leaves room for a character that begins at column 72: with three
      // bytes it ends at 75. Bytes of the form 10xxxxxx continue a character, so no break is made
      // before them.
      if (col >= 73 && (c & 0xC0) != 0x80) {
        out += "\r\n ";
        // The space that marks a continued line counts toward its length.
        col = 1;
      }
      out += line[i];
      ++col;
    }
    return out + "\r\n";
  }

  std::string invitation_body(Rng& r, int t, int pos, const Party& from, std::array<std::string, 5>& vis) const {
    using namespace corpus_detail;
    // Keyed by position 0, so a cancellation repeats the title, place, description and time of the
    // invitation it withdraws. The choices of encoding and boundaries come from `r` and differ
    // between the two messages.
    Rng e(key(t, 0, 0xca1));
    const std::string summary = sentence(e, 3 + static_cast<int>(e.below(4)), false);
    const std::string location =
        e.chance(0.5)
            ? "Room " + tail_word(tail_.draw(e)) + ", " + std::string(e.pick(kDomains))
            : std::string(e.pick(kCommon)) + " " + tail_word(tail_.draw(e)) + ", " + std::string(e.pick(kIntl));
    const std::string description = sentence(e) + " " + sentence(e) + "\n" + sentence(e);
    // The event takes place 1 to 14 days after the invitation was sent, whichever of the two
    // messages is being written.
    const std::int64_t when = order_date(t, 0) + 86'400'000LL * (1 + static_cast<std::int64_t>(e.below(14)));
    char stamp[32];
    // Integer division rounds the time down to a half hour, so 10:47 becomes 10:30.
    const std::time_t tt = when / 1000 / 1800 * 1800;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    // The method in the calendar text and the one in the Content-Type of the part both follow from
    // `pos` and have to agree, because readers use either.
    std::string ics = "BEGIN:VCALENDAR\r\nPRODID:-//" + tail_word(77) +
                      "//Calendar 2.1//EN\r\nVERSION:2.0\r\n"
                      "CALSCALE:GREGORIAN\r\nMETHOD:" +
                      std::string(pos ? "CANCEL" : "REQUEST") + "\r\nBEGIN:VEVENT\r\nDTSTART:" + stamp +
                      "\r\nDTEND:" + stamp + "\r\nDTSTAMP:" + stamp + "\r\nORGANIZER;CN=" + from.name +
                      ":mailto:" + from.address + "\r\nUID:" + hex8(e.next()) + hex8(e.next()) + "@" +
                      from.address.substr(from.address.find('@') + 1) +
                      "\r\nATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=" +
                      std::string(kMeName) + ":mailto:" + std::string(kMeAddress) + "\r\n";
    // Escaping comes before folding, since it makes the value longer and folding counts the final
    // bytes.
    ics += ics_fold("DESCRIPTION:" + ics_text(description));
    ics += ics_fold("LOCATION:" + ics_text(location));
    ics += ics_fold("SUMMARY:" + ics_text(summary));
    ics += "SEQUENCE:" + std::to_string(pos) + "\r\nSTATUS:" + (pos ? "CANCELLED" : "CONFIRMED") +
           "\r\nTRANSP:OPAQUE\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    std::string d = description;
    // The calendar keeps the line break in escaped form; the plain part and the visible record get
    // a space in its place.
    std::replace(d.begin(), d.end(), '\n', ' ');
    // Recorded without escapes or folds, as a reader would see it. A parser that leaves them in
    // will miss some of these words.
    vis[static_cast<int>(Shown::Invite)] += summary + "\n" + location + "\n" + d + "\n";
    // Half the mailers repeat the event in the text; the others only say there is one.
    std::string plain;
    if (e.chance(0.5)) {
      plain = "You have been invited to the following event.\r\n\r\nTitle: " + summary +
              "\r\nWhen: " + mail_date(when, 0) + "\r\nWhere: " + location + "\r\nOrganizer: " + from.name +
              "\r\n\r\n" + wrap(d) + "\r\n";
      // Once the text part repeats the event, the same words count as plain too, and long_words
      // then reports Plain because it comes first.
      vis[static_cast<int>(Shown::Plain)] += summary + "\n" + location + "\n" + d + "\n";
    } else {
      plain = "You have been invited to an event. Open the invitation in your calendar to answer.\r\n";
    }
    const std::string cal =
        "Content-Type: text/calendar; charset=\"UTF-8\"; method=" + std::string(pos ? "CANCEL" : "REQUEST") +
        "\r\nContent-Transfer-Encoding: " +
        (r.chance(0.5) ? "7bit\r\n\r\n" + ics : "base64\r\n\r\n" + corpus_detail::base64(ics, true));
    std::string alt = multipart("alternative", "alt_" + hex8(r.next()), {text_part(r, "plain", plain), cal});
    // The calendar text is sent twice, as an alternative to the text and as a file, as calendar
    // services commonly do.
    return multipart("mixed", "mix_" + hex8(r.next()), {alt, attachment("application/ics", "invite.ics", ics)});
  }

  // "Fwd:" with the original attached whole: its own headers and body, sometimes with a file.
  std::string forward_body(Rng& r, int t, const Party& from, std::array<std::string, 5>& vis) const {
    using namespace corpus_detail;
    const std::string note = sentence(r) + "\r\n\r\n" + from.name + "\r\n";
    vis[static_cast<int>(Shown::Plain)] += note;
    // The original message has its own stream, apart from `r`, which serves the note and the outer
    // wrapper.
    Rng o(key(t, 0, 0xf0));
    const auto orig_from = person(people_.draw(o));
    // Drops the "Fwd: " that subject_of put in front, so the original carries the bare subject.
    const std::string orig_subject = subject_of(t).substr(5);
    const std::string orig_text = paragraphs(o, 2 + static_cast<int>(o.below(3)));
    // Only the text is recorded as attached. The original's subject already stands in the outer
    // header, and its sender's name is not recorded.
    vis[static_cast<int>(Shown::Attached)] += orig_text + "\n";
    std::string inner_body = text_part(o, "plain", orig_text + "\r\n");
    if (o.chance(0.4)) {
      const std::string html = html_page("<div>" + to_html_paragraphs(orig_text, false) + "</div>");
      inner_body = multipart("alternative", "fw-" + hex8(o.next()), {inner_body, text_part(o, "html", html)});
    }
    if (o.chance(0.25)) inner_body = multipart("mixed", "fwm-" + hex8(o.next()), {inner_body, file_attachment(o)});
    // The original is addressed to the person who now forwards it, one to sixty days before. Its
    // body text begins with a Content-Type line and so follows the other headers without a blank
    // line.
    const std::string inner = "From: " + quote_name(orig_from.first, false) + " <" + orig_from.second +
                              ">\r\nTo: " + quote_name(from.name, true) + " <" + from.address +
                              ">\r\nSubject: " + header_text(orig_subject, false) +
                              "\r\nDate: " + mail_date(order_date(t, 0) - 86'400'000LL * (1 + o.below(60)), 60) +
                              "\r\nMessage-ID: <" + hex8(o.next()) + "@" +
                              orig_from.second.substr(orig_from.second.find('@') + 1) + ">\r\nMIME-Version: 1.0\r\n" +
                              inner_body;
    const std::string part = "Content-Type: message/rfc822\r\nContent-Disposition: " +
                             std::string(o.chance(0.5) ? "attachment; filename=\"forwarded.eml\"" : "inline") +
                             "\r\n\r\n" + inner;
    return multipart("mixed", "fwd-" + hex8(r.next()), {text_part(r, "plain", note), part});
  }

  // Works only after render() has filled the map; at() throws for a message that is not in the
  // plan.
  std::int64_t order_date(int t, int pos) const { return dates_.at({t, pos}); }

  std::string render(const Slot& s, std::array<std::string, 5>& vis) {
    using namespace corpus_detail;
    // Filled once, on the first message, for all of them, because a reply needs the date of the
    // message it quotes and an invitation that of its thread. The plan no longer changes by then.
    if (dates_.empty())
      for (const Slot& o : order_) dates_.emplace(std::pair{o.thread, o.pos}, o.date);
    const Thread& th = threads_[static_cast<std::size_t>(s.thread)];
    // Headers and body share this stream, so one more draw anywhere below changes all that follows
    // in the message. Texts and subjects have streams of their own and are not affected.
    Rng r(key(s.thread, s.pos, 0x4e));
    const Party from = from_of(s.thread, s.pos);
    const bool person_kind = th.kind == Conversation || th.kind == List || th.kind == Forward || th.kind == Invitation;
    const std::string from_domain = from.address.substr(from.address.find('@') + 1);
    std::string subject = subject_of(s.thread);
    if (s.pos > 0) subject = (th.kind == Invitation ? "Canceled: " : "Re: ") + subject;
    // Subject and sender's name are what counts as seen in the header. Recipients are not
    // recorded.
    vis[static_cast<int>(Shown::Header)] += subject + "\n" + from.name + "\n";

    // Recipients: me, or the others of the thread; lists go to the list.
    const std::string list_name = th.list >= 0 ? std::string(kLists[static_cast<std::size_t>(th.list)]) : "";
    // Derived from the list's index, so each list keeps its domain in all threads.
    const std::string list_domain = th.list >= 0 ? tail_word(500 + th.list) + ".example" : "";
    std::vector<Party> to, cc;
    if (th.kind == List) {
      // The empty name makes list_of write the bare address.
      to.push_back({"", list_name + "@lists." + list_domain});
    } else if (from.address == kMeAddress) {
      auto p = person(th.origin);
      to.push_back({p.first, p.second});
    } else {
      to.push_back({std::string(kMeName), std::string(kMeAddress)});
      if (person_kind)
        for (int o : th.others)
          if (o >= 0 && person(o).second != from.address) cc.push_back({person(o).first, person(o).second});
    }
    // The table has as many entries as the draw has values. UTC and +0100 stand in it twice, so
    // each is used for a fifth of the messages.
    const int zone = std::array{0, 60, 120, -300, -240, -420, 330, 540, 60, 0}[r.below(10)];
    const std::string date = mail_date(s.date, zone);
    const std::string id = message_id(seed_, s.thread, s.pos, from.address);

    std::string h;
    h.reserve(2048);
    // Received lines are added on top as mail travels, so the final delivery comes first, two
    // seconds after the message date and in UTC, and the sender's own server follows with the
    // sender's zone.
    h += "Return-Path: <" + from.address + ">\r\nDelivered-To: " + std::string(kMeAddress) + "\r\n";
    h += "Received: from mail-" + hex8(r.next()).substr(0, 6) + "." + from_domain + " (mail." + from_domain +
         " [198.51.100." + std::to_string(r.below(250)) + "])\r\n        by mx.home.example with ESMTPS id " +
         hex8(r.next()) + hex8(r.next()) + "\r\n        for <" + std::string(kMeAddress) + ">; " +
         mail_date(s.date + 2000, 0) + "\r\n";
    h += "Received: by mail." + from_domain + " with SMTP id " + hex8(r.next()) + ";\r\n        " + date + "\r\n";
    // Hash and signature are random and verify nothing. Only their sizes are real: 32 bytes as in
    // SHA-256 and 256 bytes as in a 2048-bit RSA signature.
    h += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=" + from_domain + "; s=s" +
         std::to_string(2018 + r.below(7)) +
         ";\r\n        h=from:to:subject:date:message-id:mime-version;\r\n        bh=" +
         corpus_detail::base64(random_bytes(r, 32, ""), false) + ";\r\n        b=";
    const std::string sig = corpus_detail::base64(random_bytes(r, 256, ""), false);
    // The 344 base64 characters of 256 bytes are folded into five lines of 68 and one of 4; the
    // first piece continues the line already begun.
    for (std::size_t k = 0; k < sig.size(); k += 68) h += (k ? "\r\n         " : "") + sig.substr(k, 68);
    h += "\r\nAuthentication-Results: mx.home.example;\r\n       dkim=pass header.d=" + from_domain +
         ";\r\n       spf=pass smtp.mailfrom=" + from.address + ";\r\n       dmarc=pass header.from=" + from_domain +
         "\r\n";
    // Drawn once, so all names and the subject of a message use the same encoding, as from a
    // single mail program.
    const bool q = r.chance(0.5);
    h += "From: " + quote_name(from.name, q) + " <" + from.address + ">\r\n";
    auto list_of = [&](const std::vector<Party>& ps) {
      std::string v;
      for (const auto& p : ps) {
        if (!v.empty()) v += ",\r\n    ";
        v += p.name.empty() ? p.address : quote_name(p.name, q) + " <" + p.address + ">";
      }
      return v;
    };
    h += "To: " + list_of(to) + "\r\n";
    if (!cc.empty()) h += "Cc: " + list_of(cc) + "\r\n";
    h += "Subject: " + header_text(subject, q) + "\r\nDate: " + date + "\r\nMessage-ID: " + id + "\r\n";
    if (s.pos > 0) {
      // The IDs are computed again from the thread and not looked up. Each needs the author of its
      // own message, hence the call to from_of for every position.
      h += "In-Reply-To: " + message_id(seed_, s.thread, s.pos - 1, from_of(s.thread, s.pos - 1).address) +
           "\r\nReferences:";
      // Names at most the ten messages before this one, oldest first: position 15 lists 5 to 14.
      // The first stays on the header line and the others are folded below it.
      for (int p = std::max(0, s.pos - 10); p < s.pos; ++p)
        h += (p == std::max(0, s.pos - 10) ? " " : "\r\n ") +
             message_id(seed_, s.thread, p, from_of(s.thread, p).address);
      h += "\r\n";
    }
    if (th.kind == List) {
      h += "List-Id: " + list_name + " discussion <" + list_name + ".lists." + list_domain + ">\r\n" +
           "List-Unsubscribe: <https://lists." + list_domain + "/mailman/options/" + list_name +
           ">,\r\n <mailto:" + list_name + "-request@lists." + list_domain +
           "?subject=unsubscribe>\r\nList-Archive: <https://lists." + list_domain + "/pipermail/" + list_name +
           "/>\r\nList-Post: <mailto:" + list_name + "@lists." + list_domain + ">\r\nPrecedence: list\r\nSender: \"" +
           list_name + "\" <" + list_name + "-bounces@lists." + list_domain + ">\r\n";
    }
    if (th.kind == Newsletter || th.kind == Notification || th.kind == Receipt) {
      h += "List-Unsubscribe: <mailto:unsubscribe@" + from_domain + "?subject=" + hex8(r.next()) + ">, <https://" +
           from_domain + "/unsubscribe/" + hex8(r.next()) + hex8(r.next()) +
           ">\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n";
      // Newsletters are marked as bulk mail with a campaign number, notifications and receipts as
      // generated automatically.
      if (th.kind == Newsletter)
        h += "Precedence: bulk\r\nX-Campaign: " + hex8(r.next()) + "\r\n";
      else
        h += "Auto-Submitted: auto-generated\r\n";
    } else {
      h += "X-Mailer: " +
           std::string(r.pick(std::array<std::string_view, 4>{"Mutt/2.2.9", "Evolution 3.46.4",
                                                              "Microsoft Outlook 16.0", "iPhone Mail (20G75)"})) +
           "\r\n";
    }
    // The last header written here. Every body begins with its own Content-Type line and contains
    // the blank line that ends the header, so the two are joined without anything between them.
    h += "MIME-Version: 1.0\r\n";

    std::string body;
    switch (th.kind) {
      case Conversation:
        body = person_body(r, s.thread, s.pos, from, vis, false, "", "");
        break;
      case List:
        body = person_body(r, s.thread, s.pos, from, vis, true, list_name, list_domain);
        break;
      case Newsletter:
        body = newsletter_body(r, s.thread, sender(th.origin), vis, false, false);
        break;
      case Notification:
        body = newsletter_body(r, s.thread, sender(th.origin), vis, false, true);
        break;
      case Receipt: {
        body = newsletter_body(r, s.thread, sender(th.origin), vis, true, false);
        // Four in ten receipts also carry a PDF, wrapped around the finished body.
        if (r.chance(0.4))
          body =
              multipart("mixed", "inv-" + hex8(r.next()),
                        {body, attachment("application/pdf", "receipt-" + hex8(r.next()) + ".pdf",
                                          random_bytes(r, lognormal(r, 25'000, 0.5, 5'000, 120'000), "%PDF-1.4\n"))});
        break;
      }
      case Invitation:
        body = invitation_body(r, s.thread, s.pos, from, vis);
        break;
      case Forward:
        body = forward_body(r, s.thread, from, vis);
        break;
    }

    // Maildir files end lines in LF.
    std::string out;
    // An upper bound, since the loop below only leaves bytes out.
    out.reserve(h.size() + body.size());
    for (const std::string* part : {&h, &body}) {
      // Drops a CR only when an LF follows and keeps a lone one. Going through header and body
      // separately misses no pair, as the header ends in LF. Attachments are base64 by now, so
      // their data is not touched.
      for (std::size_t k = 0; k < part->size(); ++k)
        if (!((*part)[k] == '\r' && k + 1 < part->size() && (*part)[k + 1] == '\n')) out += (*part)[k];
    }
    return out;
  }

 private:
  std::uint64_t seed_;
  corpus_detail::Zipf words_;  // ranks of kCommon, then of tail_word
  corpus_detail::Zipf tail_;   // names, footers and places: tail words alone
  corpus_detail::Zipf people_, senders_;
  // Indexed by Slot::thread. It does not change after the constructor, so indices and references
  // into it stay valid.
  std::vector<Thread> threads_;
  std::vector<Slot> order_;
  // From thread and position to date; empty until the first message is rendered.
  std::map<std::pair<int, int>, std::int64_t> dates_;
  // The date of the newest message, or 0 for an empty plan.
  std::int64_t last_date_ = 0;
  // The index in order_ of the message that next() returns next; equal to its size when the corpus
  // is used up.
  std::size_t next_ = 0;
};

// `k` distinct words of at least `min_chars` characters drawn from the visible text, each with the first
// place it is shown in (fewer when the message has fewer). A word is a run of letters and digits with at
// least one letter, any non-ASCII character counting as a letter.
inline std::vector<std::pair<Shown, std::string>> long_words(const std::array<std::string, 5>& visible,
                                                             std::size_t min_chars, std::size_t k, Rng& r) {
  std::vector<std::pair<Shown, std::string>> all;
  std::set<std::string> seen;
  // Places are visited in the order of Shown, so a word found both in the plain text and in the
  // HTML is reported as plain.
  for (std::size_t s = 0; s < visible.size(); ++s) {
    const std::string& t = visible[s];
    for (std::size_t i = 0; i < t.size();) {
      auto word_byte = [&](std::size_t j) {
        const unsigned char c = static_cast<unsigned char>(t[j]);
        return c >= 0x80 || std::isalnum(c);
      };
      if (!word_byte(i)) {
        ++i;
        continue;
      }
      std::size_t j = i, chars = 0;
      bool letter = false;
      for (; j < t.size() && word_byte(j); ++j) {
        const unsigned char c = static_cast<unsigned char>(t[j]);
        // Continuation bytes are not counted, so "Zürich" has six characters though it takes seven
        // bytes.
        chars += (c & 0xC0) != 0x80;
        letter = letter || c >= 0x80 || std::isalpha(c);
      }
      std::string w = t.substr(i, j - i);
      // The word goes into `seen` only when it is long enough and has a letter, which rules out
      // "2024". Case matters: "Budget" and "budget" are two words. The set gets its own copy
      // before the word is moved.
      if (chars >= min_chars && letter && seen.insert(w).second) all.emplace_back(static_cast<Shown>(s), std::move(w));
      i = j;
    }
  }
  std::vector<std::pair<Shown, std::string>> out;
  // Each word drawn is removed, so none comes twice and all those left are equally likely, however
  // often the text uses them. If there are fewer than `k`, all are returned.
  while (out.size() < k && !all.empty()) {
    const std::size_t i = r.below(all.size());
    out.push_back(std::move(all[i]));
    all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return out;
}

}  // namespace vorlane::bench
