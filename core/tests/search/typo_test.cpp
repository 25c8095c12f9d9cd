// Typo correction from the index's vocabulary.
#include <gtest/gtest.h>

#include "search/typo.h"
#include "support/mail_store.h"

namespace vorlane::search::typo {
namespace {

TEST(Typo, OsaCountsAnAdjacentTranspositionAsOneEdit) {
  struct Case {
    std::u32string_view a, b;
    std::size_t d;
  } cases[] = {{U"", U"abc", 3},       {U"teh", U"the", 1},      {U"recieve", U"receive", 1},
               {U"ca", U"abc", 3},     {U"invio", U"invoi", 1},  {U"invio", U"invoice", 3},
               {U"kitten", U"sitting", 3}, {U"été", U"ete", 2}};
  for (const auto& c : cases) EXPECT_EQ(osa(c.a, c.b), c.d) << c.d;
}

TEST(Typo, CorrectsFromTheVocabulary) {
  // A range of two letters with few terms is listed term by term; a crowded one is read with its counts.
  for (const bool crowded : {false, true}) {
    support::MailStore s;
    int n = 0;
    auto add = [&](std::string body) {
      ++n;
      s.add({.id = "m" + std::to_string(n), .thread = "t" + std::to_string(n), .date = n, .subject = "s",
             .from = "a@x.io", .body = std::move(body), .to = "b@x.io"});
    };
    add("the the ten");
    add("the tea");
    add("the");
    add("receive invoice");
    add("café");
    if (crowded) {
      std::string th;  // twenty more words in "th", all too long to stand for any word below
      for (char c = 'a'; c < 'a' + 20; ++c) th += std::string(" thqqqq") + c;
      add(th);
    }

    struct Case {
      std::string_view word;
      bool prefix;
      std::optional<std::string> want;
    } cases[] = {
        {"teh", false, "the"},          // ten, tea and the are all one edit away: the is in the most messages
        {"recieve", false, "receive"},
        {"xeceive", false, std::nullopt},  // none of xe, ex, xc begins receive
        {"invio", true, "invoice"},     // its first five characters are one transposition away
        {"invio", false, std::nullopt},
        {"te", false, std::nullopt},    // too short to correct
        {"zzzz", false, std::nullopt},
    };
    for (const auto& c : cases) {
      auto got = correct(s.conn, c.word, c.prefix);
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, c.want) << c.word << (c.prefix ? "*" : "") << (crowded ? ", crowded" : "");
    }
    EXPECT_EQ(known(s.conn, "cafe", false), true);  // the index stores words folded
    EXPECT_EQ(known(s.conn, "recei", true), true);
    EXPECT_EQ(known(s.conn, "recei", false), false);
  }
}

TEST(Typo, AnEmptyIndexKnowsNothing) {
  support::MailStore s;
  EXPECT_EQ(known(s.conn, "the", false), false);
  EXPECT_EQ(known(s.conn, "t", true), false);
  EXPECT_EQ(correct(s.conn, "teh", false).value(), std::nullopt);
}

}  // namespace
}  // namespace vorlane::search::typo
