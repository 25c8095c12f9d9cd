// Marked fragments: the window around the first match, escaping, and which words are marked.
#include <gtest/gtest.h>

#include "search/highlight.h"

namespace vorlane::search::highlight {
namespace {

using Terms = std::vector<query::Term>;
const std::string kEllipsis = "\xE2\x80\xA6";

std::string word_run(std::size_t bytes) {  // "xxxx xxxx ..." of exactly `bytes` bytes
  std::string s;
  while (s.size() < bytes) s += (s.size() % 5 == 4) ? ' ' : 'x';
  return s;
}

TEST(Highlight, TheWindowBeginsAtAWordBoundaryUpTo50BytesBeforeTheFirstMatch) {
  const Terms budget = {{"budget", false, std::nullopt}};
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      // A match at byte 40: from the start, no lead; the rest past 200 bytes is cut.
      {"early", std::string(39, 'a') + " budget " + std::string(300, 'b'),
       std::string(39, 'a') + " <mark>budget</mark> " + std::string(200 - 47, 'b') + kEllipsis},
      // At byte 300: from just after the first blank after byte 250.
      {"late", word_run(299) + " budget", kEllipsis + word_run(299).substr(255) + " <mark>budget</mark>"},
      // No blank in the 50 bytes before the match: mid-word, at s - 50.
      {"no blank", std::string(300, 'c') + "-budget", kEllipsis + std::string(49, 'c') + "-<mark>budget</mark>"},
      // s - 50 inside a two-byte character moves back to its first byte.
      {"char boundary", std::string(99, 'd') + "\xC3\xA9" + std::string(48, 'e') + "-budget",
       kEllipsis + "\xC3\xA9" + std::string(48, 'e') + "-<mark>budget</mark>"},
      // A non-breaking space: the window begins after both of its bytes (and it shows as a space).
      {"nbsp", std::string(290, 'f') + "\xC2\xA0" + "gg budget", kEllipsis + "gg <mark>budget</mark>"},
  };
  for (const auto& c : cases) EXPECT_EQ(window(c.text, budget), c.want) << c.name;
  EXPECT_EQ(window("nothing here", budget), std::nullopt);
  EXPECT_EQ(window("budget", {}), std::nullopt);
}

TEST(Highlight, PrefixTermsMarkWordsBeginningWithThemInAnyCase) {
  const std::string text = "Invoice INVOICES invalid envoy inv";
  EXPECT_EQ(mark(text, {{"inv", true, std::nullopt}}, false, false),
            "<mark>Invoice</mark> <mark>INVOICES</mark> <mark>invalid</mark> envoy <mark>inv</mark>");
  EXPECT_EQ(mark("Inv invoice", {{"inv", false, std::nullopt}}, false, false), "<mark>Inv</mark> invoice");
  EXPECT_EQ(mark("Ünïcode ÉTÉ", {{"été", false, std::nullopt}}, true, true),
            kEllipsis + "Ünïcode <mark>ÉTÉ</mark>" + kEllipsis);
}

TEST(Highlight, MarksAreTheOnlyMarkup) {
  EXPECT_EQ(mark("<&\"c\"", {{"c", false, std::nullopt}}, false, false), "&lt;&amp;&quot;<mark>c</mark>&quot;");
  EXPECT_EQ(mark("a'b <script>", {}, false, false), "a&#39;b &lt;script&gt;");
  // Each white-space character becomes one space, never collapsed.
  EXPECT_EQ(mark("a\r\n\tb\xE2\x80\xA8" "c\x01", {}, false, false), "a   b c\x01");
}

}  // namespace
}  // namespace vorlane::search::highlight
