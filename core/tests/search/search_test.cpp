// Keyword search through the core: ranking, filters, typo correction, search views and saved searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/clock.h"
#include "context/ctx.h"
#include "search/search.h"
#include "store/accounts.h"
#include "store/ingest.h"
#include "support/mail_store.h"
#include "support/test_ctx.h"

namespace vorlane::search {
namespace {

constexpr std::int64_t kDay = 86'400'000;

struct Fixture {
  support::TestCtx t = support::test_ctx();
  Core core = t.core();
  std::int64_t account = 0;
  int n = 0;
  Fixture() {
    auto db = t.ctx->write();
    account = store::upsert_account(*db, "mock", "me@example.com", std::nullopt).value();
  }
  // Ingests the messages in one transaction; answers the local (message, thread) ids of the last.
  std::pair<std::int64_t, std::int64_t> add_all(std::vector<support::Msg> msgs) {
    for (auto& m : msgs) {
      if (m.id.empty()) m.id = "m" + std::to_string(++n);
      if (m.thread.empty()) m.thread = "t" + m.id;
    }
    return support::ingest_all(*t.ctx->write(), account, msgs);
  }
  std::pair<std::int64_t, std::int64_t> add(support::Msg m) { return add_all({std::move(m)}); }
  void sql(std::string_view s) {
    auto db = t.ctx->write();
    ASSERT_TRUE(db->exec_script(std::string(s))) << s;
  }
  SearchResults search(std::string_view q, std::uint32_t limit = 50) {
    auto r = core.search_in(q, limit, std::nullopt);
    EXPECT_TRUE(r) << q << ": " << r.error().display();
    return r.value_or(SearchResults{});
  }
  std::set<std::int64_t> thread_hits(std::string_view q) {
    std::set<std::int64_t> out;
    for (const auto& h : search(q).hits) out.insert(h.thread.id);
    return out;
  }
  // Every thread of a search view, page by page; fails on a repeated thread.
  std::vector<std::int64_t> page_through(std::string_view q, std::uint32_t limit, int* pages = nullptr) {
    std::vector<std::int64_t> out;
    std::optional<Cursor> cursor;
    for (int i = 0; i < 1000; ++i) {
      auto page = core.list_threads_in(View::search(std::string(q)), std::nullopt, cursor, limit);
      EXPECT_TRUE(page) << page.error().display();
      if (!page) break;
      EXPECT_LE(page->items.size(), limit);
      for (const auto& row : page->items) {
        EXPECT_EQ(std::ranges::count(out, row.id), 0) << "thread " << row.id << " listed twice";
        out.push_back(row.id);
      }
      if (pages) *pages = i + 1;
      if (!page->next_cursor) break;
      cursor = page->next_cursor;
    }
    return out;
  }
};

support::Msg msg(std::string subject, std::string body, std::int64_t date, std::string from = "x@corp.io") {
  return {.date = date, .labels = {"INBOX"}, .subject = std::move(subject), .from = std::move(from),
          .body = std::move(body), .to = "me@example.com"};
}

TEST(KeywordSearch, RanksBySubjectThenRecencyAndCorrespondents) {
  Fixture f;
  const std::int64_t now = now_ms();
  const auto a = f.add(msg("Quarterly budget", "See attached.", now - 30 * kDay, "x1@corp.io")).second;
  const auto b = f.add(msg("Notes", "The budget is ready.", now - 30 * kDay, "x2@corp.io")).second;
  const auto c = f.add(msg("Notes", "The budget is ready.", now - 90 * kDay, "x3@corp.io")).second;
  const auto d = f.add(msg("Notes", "The budget is ready.", now - 90 * kDay, "friend@corp.io")).second;
  f.sql("INSERT INTO correspondents(email, sent_count) VALUES ('friend@corp.io', 50), ('x3@corp.io', -4)");

  const auto r = f.search("budget ");
  ASSERT_EQ(r.hits.size(), 4u);
  std::vector<std::int64_t> order;
  for (const auto& h : r.hits) order.push_back(h.thread.id);
  // Fifty sent messages (0.15) outweigh the recency lost between 30 and 90 days (0.15 - 0.075).
  EXPECT_EQ(order, (std::vector<std::int64_t>{a, d, b, c}));
  EXPECT_NEAR(r.hits[0].score, 0.55 + 0.15, 1e-4);  // the best text score, 30 days old
  EXPECT_NEAR(r.hits[1].score - r.hits[3].score, 0.15, 1e-9);
  EXPECT_NEAR(r.hits[2].score - r.hits[3].score, 0.15 - 0.075, 1e-4);
  EXPECT_EQ(r.hits[0].highlight, "Quarterly <mark>budget</mark>");  // the body does not match: the subject
  EXPECT_EQ(r.hits[1].highlight, "The <mark>budget</mark> is ready.  ");  // its line break, as spaces
  EXPECT_FALSE(r.corrected_query);
  EXPECT_EQ(r.query, "budget ");
}

// The body's words count wherever they are in it, and more finds in a shorter body count for more. The marked
// fragment is the body's first find.
TEST(KeywordSearch, BodyFindsAndLengthsOrderEqualOtherwiseHits) {
  Fixture f;
  const std::int64_t date = now_ms() - kDay;
  std::string filler;
  for (int i = 0; i < 700; ++i) filler += "lorem ";  // past the first 3,000 characters
  const auto late = f.add(msg("Notes", filler + "budget budget budget", date)).second;
  const auto once_long = f.add(msg("Notes", "budget " + filler, date)).second;
  const auto short_body = f.add(msg("Notes", "budget budget review", date)).second;
  f.add(msg("Notes", "see the file", date));
  const auto r = f.search("budget ");
  ASSERT_EQ(r.hits.size(), 3u);
  std::vector<std::int64_t> order;
  for (const auto& h : r.hits) order.push_back(h.thread.id);
  EXPECT_EQ(order, (std::vector<std::int64_t>{short_body, late, once_long}));
  EXPECT_EQ(r.hits[0].highlight, "<mark>budget</mark> <mark>budget</mark> review  ");
  EXPECT_TRUE(r.hits[1].highlight.ends_with("<mark>budget</mark> <mark>budget</mark> <mark>budget</mark>  "))
      << r.hits[1].highlight;
}

TEST(KeywordSearch, OneHitPerThreadFromItsBestMessage) {
  Fixture f;
  const std::int64_t now = now_ms();
  auto older = msg("Re: plan", "budget attached", now - 2 * kDay);
  older.thread = "T";
  auto newer = msg("budget", "fine", now - kDay);
  newer.thread = "T";
  f.add(older);
  const auto [best, thread] = f.add(newer);
  f.add(msg("other", "budget too", now - 3 * kDay));
  const auto r = f.search("budget");
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].thread.id, thread);
  EXPECT_EQ(r.hits[0].message_id, best);
  EXPECT_EQ(f.search("budget", 0).hits.size(), 1u);  // a limit of 0 serves one
  EXPECT_TRUE(f.search("").hits.empty());
  auto only_account = f.core.search_in("  ", 10, f.account);
  ASSERT_TRUE(only_account);
  EXPECT_TRUE(only_account->hits.empty());
}

TEST(KeywordSearch, AddressAndLabelFiltersFoldBothSides) {
  Fixture f;
  f.sql("INSERT INTO labels(account_id, id, name, kind) VALUES (1, 'Label_7', 'Équipe Projet', 'user')");
  auto e = msg("Hello", "Body", 10, "Élodie Martin <em@corp.io>");
  e.to = "bob@corp.io";  // no name: its JSON holds "name":null
  e.labels = {"INBOX", "Label_7"};
  e.extra_headers = "Cc: Carol Ünal <carol@corp.io>\r\n";
  const auto te = f.add(e).second;
  auto mine = msg("Sent", "Body", 20, "Me <me@example.com>");
  mine.to = "notme@example.com";  // holds the account's address as a piece of a longer one
  const auto tm = f.add(mine).second;
  const auto tt = f.add(msg("Hi", "Body", 30, "zed@corp.io")).second;  // to me@example.com

  using S = std::set<std::int64_t>;
  struct Case {
    std::string q;
    S want;
  } cases[] = {
      {"from:élodie", {te}},   {"from:ELODIE", {te}},     {"from:Élodie", {te}},   {"from:martin", {te}},
      {"-from:élodie", {tm, tt}}, {"label:équipe-projet", {te}}, {"label:ÉQUIPE-PROJET", {te}},
      {"label:\"equipe projet\"", {te}}, {"label:label_7", {te}},
      {"to:bob", {te}},        {"cc:ünal", {te}},         {"bcc:carol@corp", {te}},
      // Only names and addresses count, never the text of the stored list.
      {"to:null", {}},         {"to:mail", {}},           {"to:e", {tm, tt}},      {"to:name", {}},
      {"from:me", {tm}},       {"to:me", {tt}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.thread_hits(c.q), c.want) << c.q;
}

// The address filters look their text up in the index of folded senders and recipients, then test it exactly:
// the answers are those of the exact test over every message, for whole and partial names and addresses,
// in any case and with or without marks. The look-up is the plan's start: no scan of the messages.
TEST(KeywordSearch, AddressFiltersUseTheirIndexAndAnswerAsTheExactTest) {
  Fixture f;
  auto m = [&](std::string from, std::string to, std::string cc = "") {
    auto x = msg("Hello", "budget notes", 1'000 + f.n, std::move(from));
    x.to = std::move(to);
    if (!cc.empty()) x.extra_headers = "Cc: " + cc + "\r\n";
    f.add(x);
  };
  m("J\u00fcrgen M\u00fcller <j.mueller@firma.de>", "me@example.com", "Anna Schmidt <anna@firma.de>");
  m("MULLER Paul <paul.muller@mail.example>", "me@example.com");
  m("Alice Johnson <alice.johnson@northwind.example>", "Bob <bob@corp.io>, Carol \u00dcnal <carol@corp.io>",
    "D\u00f6rte <doerte@x.test>");
  m("news@list.example", "M\u00fcller Team <team@firma.de>");
  m("S\u00f8ren Kierkegaard <soren@dk.example>", "me@example.com");
  m("Alice Smith <asmith@corp.io>", "alice.johnson@northwind.example");
  for (int i = 0; i < 20; ++i) m("Filler <filler" + std::to_string(i) + "@else.example>", "me@example.com");

  auto db = f.t.ctx->search();
  ASSERT_TRUE(register_functions(*db));
  auto ids_of = [&](const std::string& sql, const std::vector<query::Value>& params) {
    auto st = db->prepare(sql);
    EXPECT_TRUE(st) << sql;
    int i = 0;
    bind_values(*st, i, params);
    std::vector<std::int64_t> ids;
    while (st->step().value_or(false)) ids.push_back(st->row().i64(0));
    return ids;
  };
  struct Case {
    std::string q;
    bool indexed;  // looked up in the index (a positive filter of three characters or more)
  } cases[] = {
      {"from:m\u00fcller", true},       {"from:muller", true},         {"from:M\u00dcLLER", true},
      {"to:m\u00fcller", true},         {"from:johnson@north", true},  {"from:son@northwind", true},
      {"from:\"alice johnson\"", true}, {"from:lice", true},           {"from:corp.io", true},
      {"to:corp.io", true},             {"to:carol", true},            {"cc:\u00fcnal", true},
      {"bcc:unal", true},               {"to:doerte", true},           {"to:d\u00f6rte", true},
      {"from:s\u00f8ren", true},        {"from:firma from:j\u00fcrgen", true},
      {"to:alice.johnson@northwind.example", true},
      {"from:m\u00fc", false},          {"-from:muller", false},       {"from:mu -to:me", false},
      {"to:firma budget", true},        {"from:alice is:unread", true},
  };
  for (const auto& c : cases) {
    const auto compiled = compile(*db, query::parse(c.q));
    ASSERT_TRUE(compiled) << c.q;
    const auto want = ids_of("SELECT m.id FROM messages m WHERE 1" + compiled->where_sql +
                                 " ORDER BY m.internal_date DESC, m.id DESC",
                             compiled->params);
    const auto got = candidates(*db, *compiled, kCandidates, std::nullopt);
    ASSERT_TRUE(got) << c.q;
    std::vector<std::int64_t> ids;
    for (const auto& cand : *got) ids.push_back(cand.message_id);
    EXPECT_EQ(ids, want) << c.q;
    const bool looked_up = compiled->driver && compiled->driver->first.find("message_addresses") != std::string::npos;
    const bool among = std::ranges::any_of(compiled->within, [](const auto& w) {
      return w.first.find("message_addresses") != std::string::npos;
    });
    EXPECT_EQ(looked_up || among, c.indexed) << c.q;
    if (!compiled->driver || compiled->fts) continue;
    // Filters alone: the plan starts from the look-up and reads each message it yields by its id.
    auto plan = db->prepare("EXPLAIN QUERY PLAN SELECT m.id FROM messages m WHERE m.id IN (" +
                            compiled->driver->first + ")" + compiled->where_sql);
    ASSERT_TRUE(plan);
    int i = 0;
    bind_values(*plan, i, compiled->driver->second);
    bind_values(*plan, i, compiled->params);
    std::string details;
    while (plan->step().value_or(false)) details += plan->row().text(3) + "\n";
    EXPECT_NE(details.find("SCAN message_addresses VIRTUAL TABLE"), std::string::npos) << c.q << "\n" << details;
    EXPECT_EQ(details.find("SCAN m\n"), std::string::npos) << c.q << "\n" << details;
    EXPECT_EQ(details.find("SCAN m USING"), std::string::npos) << c.q << "\n" << details;
  }
  // The exact test alone (as a negated filter is served) walks every message: what the plan check tells apart.
  const auto negated = query::parse("-from:muller").compile();
  auto plan = db->prepare("EXPLAIN QUERY PLAN SELECT m.id FROM messages m WHERE 1" + negated.where_sql);
  ASSERT_TRUE(plan);
  int i = 0;
  bind_values(*plan, i, negated.params);
  std::string details;
  while (plan->step().value_or(false)) details += plan->row().text(3) + "\n";
  EXPECT_NE(details.find("SCAN m"), std::string::npos) << details;
}

TEST(KeywordSearch, TypoCorrectionComparesFoldedWords) {
  Fixture f;
  const std::int64_t now = now_ms();
  f.add(msg("Café menu", "Lunch at the café", now - kDay));
  f.add(msg("Report", "the report is late", now - kDay, "Tehran Office <tehran@corp.io>"));
  f.add(msg("Other", "the other report", now - kDay));
  f.add(msg("Third", "the end", now - kDay));
  f.add(msg("Майка", "x", now - kDay));  // the index folds Latin letters only: й stays й
  for (std::string_view q : {"café", "CAFÉ menu", "cafè", "cafe", "майка"}) {
    const auto r = f.search(q);
    EXPECT_EQ(r.hits.size(), 1u) << q;
    EXPECT_FALSE(r.corrected_query) << q << " -> " << r.corrected_query.value_or("");
  }
  // Corrected words take their own places; tehran, which holds "teh", stays.
  const auto r = f.search("Teh from:tehran");
  EXPECT_EQ(r.corrected_query, "the from:tehran");
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_TRUE(r.hits[0].corrected);
  EXPECT_EQ(f.search("Teh report").corrected_query, "the report");
  // Words with a digit, words of two letters, negated words and address words are never tried.
  for (std::string_view q : {"q3reprot", "te", "-teh the", "from:tehrna"}) EXPECT_FALSE(f.search(q).corrected_query) << q;
}

TEST(KeywordSearch, SubjectWordsCountInAnyCaseButWithTheirMarks) {
  // Same date, sender and lengths: only the subject's count of the word tells the scores apart.
  const std::int64_t now = now_ms();
  struct Case {
    std::string q;
    std::vector<std::string> equal;  // each counts the word once
    std::string lower;               // matched by the index through its folding, counted 0
  } cases[] = {
      {"budget", {"budget", "BUDGET", "Budgeting"}, "b\u00fcdget"},
      {"budget ", {"budget", "BuDgEt"}, "b\u00dcDGET"},
      {"\u00e9cole ", {"\u00e9cole", "\u00c9COLE"}, "ECOLE"},
      {"z\u00fcrich ", {"z\u00fcrich", "Z\u00dcRICH", "Z\u00fcrich"}, "ZURICH"},  // an ASCII capital, then not
  };
  for (const auto& c : cases) {
    Fixture g;
    std::map<std::int64_t, std::string> subject_of;
    for (const auto& s : c.equal) subject_of[g.add(msg(s, "x", now - kDay)).second] = s;
    const auto low = g.add(msg(c.lower, "x", now - kDay)).second;
    const auto r = g.search(c.q);
    ASSERT_EQ(r.hits.size(), c.equal.size() + 1) << c.q;
    for (std::size_t i = 0; i < c.equal.size(); ++i) {
      EXPECT_TRUE(subject_of.contains(r.hits[i].thread.id)) << c.q << " #" << i;
      EXPECT_EQ(r.hits[i].score, r.hits[0].score) << c.q << ": " << subject_of[r.hits[i].thread.id];
    }
    EXPECT_EQ(r.hits.back().thread.id, low) << c.q;
    EXPECT_LT(r.hits.back().score, r.hits[0].score - 0.5) << c.q;
  }
}

TEST(KeywordSearch, CandidatesAreTheNewestMatchesWhereverIdsFall) {
  // Ids rising with dates, and dates shuffled against ids: the index's matches are read largest id first,
  // which must not lose or misorder a newer message with a small id. A prefix of few indexed words is
  // searched as those words. The reference is the plain statement over every match of the prefix itself.
  for (const bool shuffle : {true, false}) {
    Fixture f;
    f.sql("INSERT INTO labels(account_id, id, name, kind) VALUES (1, 'Label_9', 'Keep', 'user'), "
          "(1, 'Label_8', 'Wide', 'user')");
    constexpr int kN = 4600;
    std::vector<support::Msg> msgs;
    for (int i = 0; i < kN; ++i) {
      const int at = shuffle ? (i * 2593) % kN : i;  // 2593 is prime to 4600: every date once
      // Half the labelled messages lack the common word; twelve words begin with "token", two with "part".
      auto m = msg(std::string(i % 10 == 5 ? "other " : "common ") + (i % 3 ? "next quarter" : "quarter next"),
                   std::string("words token") + static_cast<char>('a' + i % 12) + (i % 4 ? " part" : " parts"),
                   1'000'000 + at * 1000);
      if (i % 5 == 0) m.labels.push_back("Label_9");
      if (i % 4 == 1) m.labels.push_back("Label_8");  // enough to walk the date index to them
      if (i % 47 == 0) m.labels.push_back("TRASH");
      msgs.push_back(m);
    }
    f.add_all(msgs);
    auto db = f.t.ctx->search();
    ASSERT_TRUE(register_functions(*db));
    auto reference = [&](const query::Compiled& c, std::size_t n, std::optional<std::int64_t> upper) {
      std::string sql = "SELECT m.id FROM messages m WHERE m.id IN (" + c.driver->first + ")" + c.where_sql;
      if (upper) sql += " AND m.internal_date <= ?";
      auto st = db->prepare(sql + " ORDER BY m.internal_date DESC, m.id DESC LIMIT " + std::to_string(n));
      EXPECT_TRUE(st);
      int i = 0;
      for (const auto& vs : {c.driver->second, c.params})
        for (const auto& v : vs) std::visit([&](const auto& x) { st->bind(++i, x); }, v);
      if (upper) st->bind(++i, *upper);
      std::vector<std::int64_t> ids;
      while (st->step().value_or(false)) ids.push_back(st->row().i64(0));
      return ids;
    };
    struct Case {
      std::string_view q;
      bool star;  // a prefix stays one: too many words begin with it
    } cases[] = {{"common", false},
                 {"comm", false},
                 {"common next", false},
                 {"\"next quarter\"", false},
                 {"common label:keep", false},
                 {"common label:wide", false},
                 {"-word common", false},
                 {"part", false},
                 {"parts", false},
                 {"token", true},
                 {"quarter part", false}};
    for (const auto& [q, star] : cases) {
      const auto parsed = query::parse(q);
      const auto c = compile(*db, parsed);
      ASSERT_TRUE(c) << q;
      EXPECT_EQ(c->fts->find('*') != std::string::npos, star) << q << ": " << *c->fts;
      for (std::optional<std::int64_t> upper : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{3'500'000}}) {
        const auto got = candidates(*db, *c, kCandidates, upper);
        ASSERT_TRUE(got) << q;
        std::vector<std::int64_t> ids;
        for (const auto& cand : *got) ids.push_back(cand.message_id);
        const auto want = reference(parsed.compile(), kCandidates, upper);
        EXPECT_GE(want.size(), 200u) << q;  // enough to tell orders apart
        EXPECT_EQ(ids, want) << q << (upper ? " before a date" : "") << (shuffle ? ", dates shuffled" : "");
      }
    }
  }
}

// Words a reader sees outside the plain body: the HTML alternative's own footer, an invitation's summary,
// place and description, a forwarded message attached whole. Each is found; the stored body and snippet are
// those of the plain part; a mark is shown only where the reading pane's body has the word.
TEST(KeywordSearch, FindsVisibleTextOutsideThePlainBody) {
  Fixture f;
  const std::string head = "From: ann@corp.io\r\nTo: me@example.com\r\nSubject: Update\r\n"
                           "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n";
  const std::string plain = "Content-Type: text/plain\r\n\r\nPlease see below.\r\n";
  const std::string alternative = "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\n" + plain +
                                  "--a\r\nContent-Type: text/html\r\n\r\n<p>Please see below.</p>"
                                  "<p>Unsubscribe at Zanzibar Press</p>\r\n--a--\r\n";
  struct Case {
    const char* what;
    std::string raw;
    std::vector<const char*> words;
    bool marked;  // the shown body holds the word
  } cases[] = {
      {"footer only in the HTML alternative", head + alternative + "--m--\r\n", {"zanzibar", "press"}, true},
      {"invitation",
       head + plain + "--m\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\nBEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n"
           "SUMMARY:Kumquat review\r\nLOCATION:Room Oberon\\, floor 2\r\nDESCRIPTION:Bring the\\nmarzi\r\n pan\r\n"
           "UID:x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--m--\r\n",
       {"kumquat", "oberon", "marzipan"}, false},
      {"forwarded message attached whole",
       head + plain + "--m\r\nContent-Type: message/rfc822\r\n\r\nFrom: bob@corp.io\r\nSubject: Old\r\n"
           "Content-Type: text/plain\r\n\r\nThe platypus figures.\r\n--m--\r\n",
       {"platypus"}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string id = "v" + std::to_string(i);
    std::int64_t message = 0;
    {
      auto db = f.t.ctx->write();
      message = store::ingest::ingest(*db, f.account, {id, id, {"INBOX"}, c.raw, 1}).value().message_id;
      EXPECT_EQ((db->query_one<std::string, std::string>("SELECT body_text, snippet FROM messages WHERE id = ?1",
                                                          message)
                     .value()),
                (std::tuple<std::string, std::string>{"Please see below.", "Please see below."}))
          << c.what;
    }
    for (const char* w : c.words) {
      const auto r = f.search(w);
      ASSERT_EQ(r.hits.size(), 1u) << c.what << ": " << w;
      EXPECT_EQ(r.hits[0].message_id, message) << c.what;
      EXPECT_EQ(r.hits[0].highlight.find("<mark>") != std::string::npos, c.marked) << c.what << ": "
                                                                                     << r.hits[0].highlight;
    }
  }
}

TEST(SearchView, PagesToTheEndWithoutLosingThreads) {
  Fixture f;
  std::vector<support::Msg> msgs;
  std::vector<std::pair<std::int64_t, std::string>> want;  // (newest matching date, thread name)
  for (int i = 0; i < 60; ++i) {
    const std::string thread = "T" + std::to_string(i);
    auto m = msg("needle " + thread, "x", 1'000'000 + (i / 2) * 10);  // pairs share a date
    m.thread = thread;
    msgs.push_back(m);
    if (i % 3 == 0) {  // a later reply that does not match makes the thread newer than its match
      auto reply = msg("Re", "later", 5'000'000 - i);
      reply.thread = thread;
      msgs.push_back(reply);
    }
  }
  f.add_all(msgs);
  int pages = 0;
  const auto listed = f.page_through("needle ", 7, &pages);
  EXPECT_EQ(listed.size(), 60u);
  EXPECT_EQ(pages, 9);
  // Newest matching message first; a shared date lists the larger thread id first.
  std::vector<std::int64_t> sorted = listed;
  auto db = f.t.ctx->read();
  auto keys = db->query<std::int64_t, std::int64_t>(
      "SELECT thread_id, max(internal_date) FROM messages WHERE subject LIKE 'needle%' GROUP BY thread_id "
      "ORDER BY 2 DESC, 1 DESC");
  ASSERT_TRUE(keys);
  std::vector<std::int64_t> expected;
  for (const auto& [id, date] : *keys) expected.push_back(id);
  EXPECT_EQ(listed, expected);
}

TEST(SearchView, ScansOnPastAThreadWithThousandsOfMatches) {
  Fixture f;
  std::vector<support::Msg> msgs;
  for (int i = 0; i < 1100; ++i) {
    auto m = msg("needle", "busy", 10'000'000 + i);
    m.thread = "busy";
    msgs.push_back(m);
  }
  for (int i = 0; i < 3; ++i) msgs.push_back(msg("needle", "quiet", 1000 + i));
  f.add_all(msgs);
  EXPECT_EQ(f.page_through("needle", 1).size(), 4u);
  EXPECT_EQ(f.page_through("needle", 500).size(), 4u);
  auto none = f.core.list_threads_in(View::search("   "), std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->items.empty());
  EXPECT_FALSE(none->next_cursor);
  EXPECT_EQ(f.core.thread_count_in(View::search("needle"), std::nullopt).error().display(),
            "invalid input: search views have no count");
}

TEST(SearchView, ManyMatchesWalkTheDateIndexWithTheSameAnswers) {
  // Past 4000 index matches the messages are found by walking the date index; a label narrows them first.
  Fixture f;
  f.sql("INSERT INTO labels(account_id, id, name, kind) VALUES (1, 'Label_9', 'Keep', 'user')");
  std::vector<support::Msg> msgs;
  std::set<std::string> kept, trashed;
  for (int i = 0; i < 4100; ++i) {
    auto m = msg("common " + std::to_string(i), "words", 1'000'000 + i * 1000);
    m.thread = "T" + std::to_string(i % 41);
    if (i % 41 == 7 && i > 4000) m.labels.push_back("Label_9");  // one thread, only its newest message
    if (i % 41 == 9) m.labels.push_back("TRASH");                // every message of one thread
    msgs.push_back(m);
  }
  f.add_all(msgs);
  const auto all = f.page_through("common", 6);
  EXPECT_EQ(all.size(), 40u);  // the trashed thread is left out
  EXPECT_EQ(f.page_through("common in:anywhere", 500).size(), 41u);
  const auto labelled = f.search("common label:keep");
  ASSERT_EQ(labelled.hits.size(), 1u);
  EXPECT_EQ(labelled.hits[0].thread.subject, "common 7");
  {
    auto db = f.t.ctx->read();
    EXPECT_EQ(db->query_one<std::string>("SELECT subject FROM messages WHERE id = ?1", labelled.hits[0].message_id),
              "common 4066");  // the newer of its two labelled messages
  }
  EXPECT_EQ(f.search("common").hits.size(), 40u);
}

TEST(SavedSearches, StoreTrimmedAndListByNameThenId) {
  Fixture f;
  Core& c = f.core;
  auto travel = c.save_saved_search({0, "  Travel\t", " from:airline \u3000"});
  ASSERT_TRUE(travel);
  EXPECT_EQ(*travel, (SavedSearch{travel->id, "Travel", "from:airline"}));
  auto twin = c.save_saved_search({0, "Travel", "label:trips"});
  auto lower = c.save_saved_search({0, "bills", "invoice"});
  ASSERT_TRUE(twin && lower);
  EXPECT_GT(twin->id, travel->id);
  EXPECT_EQ(c.list_saved_searches(), (std::vector<SavedSearch>{*travel, *twin, *lower}));  // upper case first

  auto renamed = c.save_saved_search({lower->id, "Bills", "invoice is:unread"});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(c.list_saved_searches().value().front(), (SavedSearch{lower->id, "Bills", "invoice is:unread"}));

  for (const auto& bad : {SavedSearch{0, " ", "q"}, SavedSearch{0, "n", ""}, SavedSearch{lower->id, "n", "\t"}})
    EXPECT_EQ(c.save_saved_search(bad).error().display(), "invalid input: saved search needs a name and a query");
  ASSERT_TRUE(c.delete_saved_search(lower->id));
  EXPECT_EQ(c.delete_saved_search(lower->id).error().display(), "not found: saved search " + std::to_string(lower->id));
  EXPECT_EQ(c.save_saved_search({lower->id, "n", "q"}).error().display(),
            "not found: saved search " + std::to_string(lower->id));
  EXPECT_EQ(c.list_saved_searches().value().size(), 2u);
}

}  // namespace
}  // namespace vorlane::search
