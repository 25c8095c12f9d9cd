/*
 * Checks the two conversions that turn mail bodies into readable UTF-8: to_utf8 for bytes with a
 * declared charset, and html_to_text for markup. The charset cases run from one table, so a new
 * case is a new row. The HTML cases compare the whole output string, so spacing, blank lines and
 * the marks for lists and quotes are part of the contract.
 */
#include "mime/text.h"

#include <gtest/gtest.h>

namespace vorlane::mime {
namespace {

TEST(Charset, ConvertsDeclaredCharsetsAndFallsBackForWrongOrMissingLabels) {
  struct Case {
    // A std::string built with an explicit length can hold the NUL bytes of the utf-16le row; a
    // plain literal would end at the first one.
    std::string bytes;
    const char* charset;
    std::string utf8;
  } cases[] = {
      {"caf\xE9", "iso-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "LATIN1", "caf\xC3\xA9"},
      {"\x93q\x94 \x80", "windows-1252", "\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x82\xAC"},
      {"\x93q\x94", "iso-8859-1", "\xE2\x80\x9Cq\xE2\x80\x9D"},  // the label people mean as windows-1252
      {"\xF0\xD2\xC9\xD7\xC5\xD4", "koi8-r", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"\x93\xFA\x96\x7B", "shift_jis", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"\x1B$B$3$s$K$A$O\x1B(B", "iso-2022-jp", "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF"},
      {std::string("h\0i\0", 4), "utf-16le", "hi"},
      {"caf\xC3\xA9", nullptr, "caf\xC3\xA9"},
      {"caf\xE9", nullptr, "caf\xC3\xA9"},                        // no label, not UTF-8: windows-1252
      {"caf\xE9", "us-ascii", "caf\xC3\xA9"},
      {"caf\xC3\xA9", "x-no-such-charset", "caf\xC3\xA9"},
      {"caf\xE9", "x-no-such-charset", "caf\xC3\xA9"},
      {"\x81", "windows-1252", "\xEF\xBF\xBD"},                   // undefined there
      {"ok\xFF\xFF", "utf-8", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\x82", "shift_jis", "a\xEF\xBF\xBD"},                     // truncated double byte
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_utf8(c.bytes, c.charset), c.utf8) << c.bytes << " as " << (c.charset ? c.charset : "(none)");
}

TEST(HtmlToText, KeepsTheReadableTextInBlocks) {
  EXPECT_EQ(html_to_text("<html><head><title>T</title><style>p{}</style></head><body>"
                         "<p>Hello <b>there</b>,</p><script>track()</script><p>second&nbsp;para &amp; more</p>"
                         "<div>a<br>b</div><ul><li>one</li><li>two</li></ul></body></html>"),
            "Hello there,\n\nsecond\xC2\xA0para & more\n\na\nb\n\n- one\n- two");
  // The blank line between two quoted paragraphs carries no quote mark.
  EXPECT_EQ(html_to_text("<p>Reply</p><blockquote><p>old</p><p>older</p></blockquote>"), "Reply\n\n> old\n\n> older");
  EXPECT_EQ(html_to_text("<pre>x  y\n  z</pre>"), "x  y\n  z");
  EXPECT_EQ(html_to_text("<table><tr><td>A</td><td>B</td></tr><tr><td>C</td></tr></table>"), "A B\nC");
  EXPECT_EQ(html_to_text(""), "");
  EXPECT_EQ(html_to_text("no markup\xFF"), "no markup\xEF\xBF\xBD");
}

TEST(HtmlToText, SurvivesNestingDeeperThanAnyStack) {
  std::string html;
  for (int i = 0; i < 200000; ++i) html += "<div><span>";
  html += "deep &amp; dark";
  EXPECT_EQ(html_to_text(html), "deep &amp; dark");  // past a sane depth only the tags are dropped
  std::string sane;
  // br is a void element, so this nests 500 deep, not 1000, and still gets the full conversion:
  // &amp; is decoded and the leading line breaks are trimmed.
  for (int i = 0; i < 500; ++i) sane += "<div><br>";
  EXPECT_EQ(html_to_text(sane + "x&amp;y"), "x&y");
}

}  // namespace
}  // namespace vorlane::mime
