// The query language: what a typed query compiles to.
#include <gtest/gtest.h>

#include "search/query.h"

namespace vorlane::search::query {
namespace {

// Opens with AND, so it can only follow an earlier condition. It comes last in where_sql, and an
// empty query has it too.
constexpr std::string_view kNotTrash =
    " AND NOT EXISTS (SELECT 1 FROM message_labels ml WHERE ml.message_id = m.id AND ml.label_id IN ('TRASH', "
    "'SPAM'))";

TEST(QueryCompile, FreeTextBecomesTheFtsExpression) {
  std::string many;
  // No blank follows w65, so the input ends with an open word. That word is among those dropped,
  // which is why w64 is expected without a star.
  for (int i = 1; i <= 65; ++i) many += "w" + std::to_string(i) + (i < 65 ? " " : "");
  std::string first64;
  for (int i = 1; i <= 64; ++i) first64 += (i > 1 ? " AND " : "") + std::string("\"w") + std::to_string(i) + "\"";
  // short_prefix takes a last word of one character that is still open: "a" alone gives no fts,
  // while "a b" gives an fts for a and the short_prefix b.
  struct Case {
    std::string input;
    std::optional<std::string> fts;
    std::optional<std::string> short_prefix;
  } cases[] = {
      {"", std::nullopt, std::nullopt},
      {" \t\u3000", std::nullopt, std::nullopt},
      {"invoice", R"("invoice"*)", std::nullopt},  // the open end: the last word is a prefix
      {"invoice ", R"("invoice")", std::nullopt},
      {R"("invoice")", R"("invoice")", std::nullopt},
      {"a", std::nullopt, "a"},
      {"a b", R"("a")", "b"},
      {"apple OR pear banana", R"(("apple" OR "pear") AND "banana"*)", std::nullopt},
      {"apple OR pear OR plum ", R"(("apple" OR "pear" OR "plum"))", std::nullopt},
      {"OR apple OR ", R"("apple")", std::nullopt},
      {"apple OR -pear ", R"(("apple") NOT "pear")", std::nullopt},
      {"apple AND pear ", R"("apple" AND "pear")", std::nullopt},
      {"apple and pear ", R"("apple" AND "and" AND "pear")", std::nullopt},
      {"Re: Q3-report ", R"("q3 report")", std::nullopt},  // "Re:" is a key with no value: dropped
      {"ref:q3-plan", R"("ref q3 plan")", std::nullopt},   // an unknown key is searched as words
      {"a:b:c", R"("a b c")", std::nullopt},
      {"subject:rep", R"(subject : "rep"*)", std::nullopt},
      {"subject:rep x ", R"(subject : "rep" AND "x")", std::nullopt},
      {"filename:rep x ", R"(attachment_names : "rep"* AND "x")", std::nullopt},
      {R"(say "hello world)", R"("say" AND "hello world")", std::nullopt},
      {"CAFÉ Straße", R"("café" AND "straße"*)", std::nullopt},
      {many, first64, std::nullopt},  // tokens after the 64th are dropped, and nothing is a prefix
  };
  for (const auto& c : cases) {
    const Compiled got = parse(c.input).compile();
    EXPECT_EQ(got.fts, c.fts) << c.input;
    EXPECT_EQ(got.short_prefix, c.short_prefix) << c.input;
    // An expression must come with a driver, which passes it as a bound value and not as part of
    // the SQL text.
    if (got.fts) {
      ASSERT_TRUE(got.driver) << c.input;
      EXPECT_EQ(got.driver->first, "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?");
      EXPECT_EQ(got.driver->second, std::vector<Value>{*got.fts});
    }
  }
}

// The texts are ann, budget, forecast and draft, numbered 0 to 3. The first belongs to a filter
// and stays out of fts; the date gives a filter and no text.
TEST(QueryCompile, TheWorkedExample) {
  const Query q = parse("from:ann budget OR forecast -draft before:2024-03-01");
  ASSERT_EQ(q.texts.size(), 4u);
  EXPECT_EQ(q.texts[0].field, Field::Addresses);
  EXPECT_TRUE(q.texts[0].prefix);
  EXPECT_TRUE(q.texts[1].or_next);
  EXPECT_TRUE(q.texts[3].negated);
  EXPECT_TRUE(q.texts[0].of_filter);  // scored; the filter decides what matches
  const Compiled c = q.compile();
  EXPECT_EQ(c.fts, R"((("budget" OR "forecast")) NOT "draft")");
  // One entry for each phrase in fts, in order, naming the text it came from: budget is 1,
  // forecast 2 and draft 3.
  EXPECT_EQ(c.phrase_texts, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(c.where_sql, " AND (instr(vl_fold(m.from_email), ?) > 0 OR instr(vl_fold(m.from_name), ?) > 0)"
                         " AND (m.internal_date < ?)" + std::string(kNotTrash));
  // The values follow the question marks in where_sql: ann for the address, ann for the name, then
  // midnight UTC of 2024-03-01, which is day 19'783 times 86'400'000 ms.
  EXPECT_EQ(c.params, (std::vector<Value>{"ann", "ann", std::int64_t{1'709'251'200'000}}));
  using Select = std::pair<std::string, std::vector<Value>>;
  EXPECT_EQ(c.within, (std::vector<Select>{{"SELECT rowid FROM message_addresses WHERE message_addresses MATCH ?",
                                            {R"(sender : ("ann"))"}}}));
  // Longer texts, folded, as three of their pieces of three characters (the last one flush with the end):
  // letters and digits before the '@' first.
  EXPECT_EQ(parse("to:J\u00dcrgen.M@\u00f8x.org").compile().within[0].second,
            std::vector<Value>{"recipients : (\"jur\" AND \"gen\" AND \".m@\")"});
  // The pieces start at characters 0, 3 and 6, and the closing e is in none of them. This select
  // can therefore admit more rows than contain the full text.
  EXPECT_EQ(parse("from:x.y@abc.de").compile().within[0].second, std::vector<Value>{"sender : (\"x.y\" AND \"@ab\" AND \"c.d\")"});
  Query listed = parse("budget OR fore");  // the words the index holds beginning with "fore", as search::compile
  listed.texts[1].expansions = {"forecast", "foreign"};  // lists them
  const Compiled lc = listed.compile();
  EXPECT_EQ(lc.fts, R"(("budget" OR ("forecast" OR "foreign")))");
  // Both expansions stem from the single text "fore", so index 1 is listed twice.
  EXPECT_EQ(lc.phrase_texts, (std::vector<std::size_t>{0, 1, 1}));
}

TEST(QueryCompile, NegationsWithoutPositiveTextExcludeByCondition) {
  const Compiled c = parse("-newsletter").compile();
  // NOT in an FTS5 expression needs something on its left, so negations alone give no expression
  // and no driver. The word moves into a NOT IN condition, without a star although the input ends
  // open.
  EXPECT_FALSE(c.fts);
  EXPECT_FALSE(c.driver);
  EXPECT_EQ(c.where_sql, " AND m.id NOT IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?)" +
                             std::string(kNotTrash));
  EXPECT_EQ(c.params, std::vector<Value>{R"("newsletter")"});
  EXPECT_EQ(parse("").compile().where_sql, kNotTrash);
}

TEST(QueryParse, Operators) {
  using F = Filter;
  // number is a time in milliseconds for Before and After and 1 or 0 for Unread; the other kinds
  // leave it at 0.
  struct Want {
    F::Kind kind;
    std::string text;
    std::int64_t number;
    bool negated;
  };
  // "-is:read" stays a negated filter with number 0 and is not rewritten as "is:unread". A date
  // that does not exist, such as 2024-02-30, yields no filter. "from:ann" also adds a text, while
  // "from:me" and "-from:ann" add none.
  struct Case {
    std::string input;
    std::vector<Want> filters;
    bool anywhere;
    std::size_t texts;
  } cases[] = {
      {"from:me", {{F::From, "me", 0, false}}, false, 0},
      {"-from:ann", {{F::From, "ann", 0, true}}, false, 0},
      {"FROM:Ann", {{F::From, "ann", 0, false}}, false, 1},
      {"from:Élodie", {{F::From, "elodie", 0, false}}, false, 1},  // folded as the SQL side is
      {"from: from:\"\"", {}, false, 0},
      {"cc:bob bcc:me", {{F::To, "bob", 0, false}, {F::To, "me", 0, false}}, false, 1},
      {"is:weird has:pdf before:2024-02-30 before:2023-02-29 after:1969-12-31 before:yesterday", {}, false, 0},
      {"before:2024/2/29 newer:+2024-2-05", {{F::Before, "", 1'709'164'800'000, false},
                                             {F::After, "", 1'707'091'200'000, false}}, false, 0},
      {"is:unread -is:read is:Starred", {{F::Unread, "", 1, false}, {F::Unread, "", 0, true},
                                         {F::Label, "starred", 0, false}}, false, 0},
      {"in:trash", {{F::Label, "trash", 0, false}}, true, 0},
      {"-in:trash", {{F::Label, "trash", 0, true}}, true, 0},
      {"-in:anywhere", {}, true, 0},
      {"in:drafts in:snoozed is:snoozed", {{F::Label, "draft", 0, false}, {F::Snoozed, "", 0, false},
                                           {F::Snoozed, "", 0, false}}, false, 0},
      {"label:Work label:Équipe has:attachments", {{F::Label, "work", 0, false}, {F::Label, "equipe", 0, false},
                                                  {F::HasAttachment, "", 0, false}}, false, 0},
  };
  for (const auto& c : cases) {
    const Query q = parse(c.input);
    // The loop below uses one index for both lists, so a difference in size must end the test
    // here.
    ASSERT_EQ(q.filters.size(), c.filters.size()) << c.input;
    for (std::size_t i = 0; i < c.filters.size(); ++i) {
      EXPECT_EQ(q.filters[i].kind, c.filters[i].kind) << c.input << " #" << i;
      EXPECT_EQ(q.filters[i].text, c.filters[i].text) << c.input << " #" << i;
      EXPECT_EQ(q.filters[i].number, c.filters[i].number) << c.input << " #" << i;
      EXPECT_EQ(q.filters[i].negated, c.filters[i].negated) << c.input << " #" << i;
    }
    EXPECT_EQ(q.anywhere, c.anywhere) << c.input;
    EXPECT_EQ(q.texts.size(), c.texts) << c.input;
  }
}

TEST(QueryParse, WordsKeepTheirPlaceInTheInput) {
  // Spans are half-open byte ranges of the input. The second text is found at 12, not at the "teh"
  // inside "tehran", and "Café" runs from 17 to 22 because é takes two bytes.
  const Query q = parse("from:tehran teh \"Café au\"");
  ASSERT_EQ(q.texts.size(), 3u);
  EXPECT_EQ(q.texts[1].spans, (std::vector<std::pair<std::size_t, std::size_t>>{{12, 15}}));
  EXPECT_EQ(q.texts[2].words, (std::vector<std::string>{"café", "au"}));
  EXPECT_EQ(q.texts[2].spans, (std::vector<std::pair<std::size_t, std::size_t>>{{17, 22}, {23, 25}}));
}

TEST(QueryParse, DaysFromCivil) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2024, 3, 1) * 86'400'000, 1'709'251'200'000);
  EXPECT_EQ(parse_date("2000-02-29"), days_from_civil(2000, 2, 29) * 86'400'000);
  // 2100 divides by 100 but not by 400, so it has no 29 February; 2000 divides by 400 and has one.
  EXPECT_EQ(parse_date("2100-02-29"), std::nullopt);
  EXPECT_EQ(parse_date("2024-12-31"), days_from_civil(2024, 12, 31) * 86'400'000);
  EXPECT_EQ(parse_date("2024-12-32"), std::nullopt);
  // A fourth part makes the whole text invalid; it is not cut off to leave a date.
  EXPECT_EQ(parse_date("2024-1-1-1"), std::nullopt);
}

}  // namespace
}  // namespace vorlane::search::query
