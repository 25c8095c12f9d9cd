#include "base/text.h"

#include <gtest/gtest.h>

namespace vorlane::text {
namespace {

TEST(Utf8, RepairsEachMaximalIllFormedSubpartWithOneReplacement) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                    // truncated 3-byte sequence: one U+FFFD
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Unicode, LowerIsFullCaseMappingAndWhiteSpaceIsUnicodes) {
  EXPECT_EQ(lower("ABC@Example.COM"), "abc@example.com");
  EXPECT_EQ(lower("\xC3\x89MILE"), "\xC3\xA9mile");          // É
  EXPECT_EQ(lower("\xC4\xB0"), "i\xCC\x87");                 // İ lower-cases to two code points
  EXPECT_EQ(lower("\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91"), "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1");
  // NBSP, ideographic space and a line separator split; a zero-width space (not White_Space) does not.
  const auto words = split_white_space("a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d\xE2\x80\x8B" "e \t\r\n");
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[3], "d\xE2\x80\x8B" "e");
  EXPECT_TRUE(is_blank(" \xC2\xA0\t"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Unicode, UpperFirstMapsOnlyTheFirstCharacterFully) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"ab", "Ab"},
      {"aB", "AB"},
      {"\xC3\xA9mile", "\xC3\x89mile"},         // é, two bytes
      {"\xC3\x9F" "a", "SSa"},                   // ß upper-cases to two letters
      {"\xF0\x90\x90\xA8x", "\xF0\x90\x90\x80x"},  // Deseret, four bytes
      {"1a", "1a"},
      {"\xFF" "a", "\xEF\xBF\xBD" "a"},          // repaired, then left as it is
  };
  for (const auto& c : cases) EXPECT_EQ(upper_first(c.in), c.out) << c.in;
}

TEST(Unicode, StripAccentsDropsNonspacingMarksAfterDecomposing) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"Caf\xC3\xA9 na\xC3\xAFve", "Cafe naive"},       // precomposed é, ï
      {"Cafe\xCC\x81", "Cafe"},                          // e + combining acute
      {"\xC4\xB0stanbul", "Istanbul"},                   // İ decomposes to I + dot above
      {"\xC3\x9F \xC3\xB8 \xC3\xA6", "\xC3\x9F \xC3\xB8 \xC3\xA6"},  // ß ø æ have no decomposition
      {"\xE3\x82\xAC", "\xE3\x82\xAB"},                  // ガ: the voiced mark is nonspacing
      {"\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"},  // 한 decomposes to jamo, all letters
      {"a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_accents(c.in), c.out) << c.in;
}

TEST(Unicode, AsciiFoldingFoldsLettersOnly) {
  EXPECT_TRUE(ascii_iequal("Re: X", "rE: x"));
  EXPECT_FALSE(ascii_iequal("@[", "`{"));                  // one bit apart, but not letters
  EXPECT_FALSE(ascii_iequal("\xC3\x89", "\xC3\xA9"));      // É and é: not ASCII
  EXPECT_FALSE(ascii_iequal("re", "re:"));
  EXPECT_TRUE(ascii_istarts_with("FW: deck", "fw:"));
  EXPECT_FALSE(ascii_istarts_with("fw", "fw:"));
}

TEST(Unicode, FoldDropsDiacriticsAndWordsAreLettersAndNumbers) {
  const std::pair<std::string_view, std::string_view> folds[] = {
      {"\xC3\x89lodie", "elodie"},                 // É
      {"\xC3\x89quipe Caf\xC3\xA9", "equipe cafe"},
      {"Cafe\xCC\x81", "cafe"},                    // e + combining acute
      {"\xC4\xB0", "i"},                           // İ
      {"Stra\xC3\x9F" "e \xC3\x86r\xC3\xB8", "stra\xC3\x9F" "e \xC3\xA6r\xC3\xB8"},  // ß, æ, ø have no marks
      {"\xD0\x99", "\xD0\xB9"},                   // Й: the index keeps Cyrillic й whole
      {"\xC7\x95", "u"},                           // Ǖ: two marks
  };
  for (const auto& [in, out] : folds) EXPECT_EQ(fold(in), out) << in;
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(word_spans("Re: Q3-report"), (Spans{{0, 2}, {4, 6}, {7, 13}}));
  EXPECT_EQ(word_spans("caf\xC3\xA9\xFFx \xE2\x85\xA7"), (Spans{{0, 5}, {6, 7}, {8, 11}}));  // Ⅷ is a number
  std::vector<bool> ascii;
  each_word_span("caf\xC3\xA9\xFFx \xE2\x85\xA7 ok", [&](std::size_t, std::size_t, bool a) { ascii.push_back(a); });
  EXPECT_EQ(ascii, (std::vector<bool>{false, true, false, true}));
  EXPECT_TRUE(is_numeric(U'\u0663'));  // Arabic-Indic three
  EXPECT_FALSE(is_alphanumeric(U'_'));
}

}  // namespace
}  // namespace vorlane::text
