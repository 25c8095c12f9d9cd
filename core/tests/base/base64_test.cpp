#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/base64.h"

namespace vorlane::base64 {
namespace {

constexpr auto S = Alphabet::Standard;
constexpr auto U = Alphabet::Url;

TEST(Base64, DecodesOnlyTheCanonicalText) {
  struct Case {
    Alphabet alphabet;
    std::string in;
    std::optional<std::string> out;  // none: refused
  } cases[] = {
      // Standard text is padded to whole groups.
      {S, "", ""}, {S, "eA==", "x"}, {S, "eHk=", "xy"}, {S, "eHl6", "xyz"}, {S, "+/+/", "\xfb\xff\xbf"},
      {S, "eA", {}}, {S, "eA=", {}},                   // padding missing or short
      {S, "eB==", {}}, {S, "eHl=", {}},                // trailing bits set
      {S, "eA=a", {}}, {S, "====", {}}, {S, "e===", {}}, {S, "eA==eA==", {}},  // "=" inside
      {S, "eA ==", {}}, {S, "eHl6\n", {}}, {S, "-_==", {}},                      // white space, the other alphabet
      // URL-safe text may leave its padding off.
      {U, "", ""}, {U, "YQ", "a"}, {U, "YQ==", "a"}, {U, "YWI", "ab"}, {U, "YWI=", "ab"}, {U, "YWJj", "abc"},
      {U, "-_8", "\xfb\xff"},
      {U, "YR", {}}, {U, "YWJ", {}},                                    // trailing bits set
      {U, "Y", {}}, {U, "YQ=", {}}, {U, "YQ===", {}}, {U, "Y=Q=", {}},  // impossible length, "=" misplaced
      {U, "YW+j", {}}, {U, "YW/j", {}}, {U, "YW j", {}},                // the other alphabet, white space
  };
  for (const auto& c : cases) {
    auto r = decode(c.in, c.alphabet);
    EXPECT_EQ(r ? std::optional(*r) : std::nullopt, c.out) << c.in << (c.alphabet == U ? " (url)" : "");
  }
  EXPECT_EQ(decode("Y=Q=", U).error(), "invalid character at offset 1");
  EXPECT_EQ(decode("YR", U).error(), "non-zero trailing bits");
  EXPECT_EQ(decode("eA", S).error(), "invalid length");
}

}  // namespace
}  // namespace vorlane::base64
