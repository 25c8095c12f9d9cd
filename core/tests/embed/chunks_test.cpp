#include "embed/chunks.h"

#include <gtest/gtest.h>

#include <string>

using namespace vorlane::embed;

TEST(CleanBody, KeepsOnlyTheWritersOwnWords) {
  const struct {
    const char* body;
    const char* clean;
  } cases[] = {
      {"Thanks!\n> quoted\nBye", "Thanks! Bye"},
      {"  one\ttwo  \r\n\r\n three\r\n", "one two three"},
      {"On Tue, someone wrote:\nold text", ""},
      {"Hi\nOn Mon, 1 Jan 2024, Ann <a@x> wrote:\n> old", "Hi"},
      {"Hi\n-- \nSignature", "Hi"},                           // "--" after trimming ends the body
      {"Hi\n---\nmore", "Hi --- more"},                        // three hyphens are text
      {"Hi\n-----Original Message-----\nold", "Hi"},
      {"Hi\n-----Original\nstill mine", "Hi -----Original still mine"},  // 13 characters: not a marker
      {"On the way home\nI wrote: hi", "On the way home I wrote: hi"},    // "On " ... "wrote:" on one line only
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_body(c.body), c.clean) << c.body;
}

TEST(CleanBody, StopsReadingPastTheByteBudgetAndCutsTo3600Characters) {
  // 3000 lines of "é" words: reading stops once past 14,399 bytes; the result keeps 3600 characters.
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "ééééééé\n";
  const std::string clean = clean_body(body);
  EXPECT_EQ(clean.size(), truncate_chars(clean, 3600).size());
  std::size_t chars = 0;
  for (unsigned char c : clean) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 3600u);
}

TEST(TruncateChars, CutsAtCharacterBoundaries) {
  EXPECT_EQ(truncate_chars("héllo", 2), "hé");
  EXPECT_EQ(truncate_chars("héllo", 10), "héllo");
  EXPECT_EQ(truncate_chars("héllo", 0), "");
  EXPECT_EQ(truncate_chars("日本語", 1), "日");
}

TEST(Chunks, FirstChunkLeadsWithSubjectAndSender) {
  EXPECT_EQ(chunks("Lunch", "Ann", "Thanks!\n> q\nBye"), std::vector<std::string>{"Lunch\nAnn\nThanks! Bye"});
  // A body that is all quoted history still gives chunk 0.
  EXPECT_EQ(chunks("Re: x", "Bob", "On Tue, someone wrote:\n> hi"), std::vector<std::string>{"Re: x\nBob\n"});
}

TEST(Chunks, PiecesEndBeforeTheirLastBlankAndStopAtThree) {
  const std::string header = "S\nN\n";
  {
    const std::string body(5000, 'x');  // no blanks: three whole pieces of 1200, the rest dropped
    const auto c = chunks("S", "N", body);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], header + std::string(1200, 'x'));
    EXPECT_EQ(c[1], std::string(1200, 'x'));
    EXPECT_EQ(c[2], std::string(1200, 'x'));
  }
  {
    // Words of 9 letters and a blank: 120 words fill 1200 characters exactly, the 120th blank at 1199 ends
    // the piece before it.
    std::string body;
    for (int i = 0; i < 300; ++i) body += "abcdefghi ";
    const auto c = chunks("S", "N", body);
    ASSERT_EQ(c.size(), 3u);
    std::string piece;
    for (int i = 0; i < 120; ++i) piece += (i ? " " : "") + std::string("abcdefghi");
    EXPECT_EQ(c[0], header + piece);
    EXPECT_EQ(c[1], piece);
    std::string last;
    for (int i = 0; i < 60; ++i) last += (i ? " " : "") + std::string("abcdefghi");
    EXPECT_EQ(c[2], last);
  }
}
