#include <gtest/gtest.h>

#include "base/base64.h"
#include "gmail/codec.h"

namespace vorlane::gmail {
namespace {

TEST(Base64url, EncodesWhatTheDecoderReadsBack) {
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  for (std::size_t n = 0; n < 5; ++n) EXPECT_EQ(base64::decode(base64url_encode(all.substr(n)), base64::Alphabet::Url).value(), all.substr(n));
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(StrictJson, RefusesRepeatedKeysAtAnyDepthAndTrailingText) {
  for (const char* bad : {R"({"a":1,"a":2})", R"({"x":[{"b":1,"c":{"d":1,"d":1}}]})", R"({"a":1} x)", R"({"a":1}{})",
                          "", "nul"}) {
    auto r = parse_strict(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), Error::Kind::Json);
  }
  auto ok = parse_strict(R"( {"a":{"k":1},"b":{"k":2},"c":[{"k":1},{"k":2}]} )");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["c"][1]["k"], 2);
}

}  // namespace
}  // namespace vorlane::gmail
