// Serving the embedded pages: lookup by path, content types, and the policy the shell amends.
#include <gtest/gtest.h>

#include "assets.h"

namespace vorlane::desktop {
namespace {

TEST(Assets, FindsFilesByPathWithTheirContentType) {
  const Asset* index = find_asset("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(find_asset("/index.html"), index);
  const Asset* script = find_asset("/app.js");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
  EXPECT_NE(std::string_view(reinterpret_cast<const char*>(script->bytes.data()), script->bytes.size())
                .find("frameReports"),
            std::string_view::npos);
  for (std::string_view missing : {"/nope.html", "index.html", "/index.html/", "/../index.html", ""})
    if (!missing.empty()) {
      EXPECT_EQ(find_asset(missing), nullptr) << missing;
    }
  EXPECT_EQ(content_type_for("/assets/a-1.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/startup.mp4"), "video/mp4");
  EXPECT_EQ(content_type_for("/x.unknown"), "application/octet-stream");
}

TEST(Assets, PolicyGetsTheShellsHashAndTheSplashNonceInTheirDirectives) {
  std::string plain = page_policy("sha256-abc", "");
  EXPECT_NE(plain.find("script-src 'self' 'sha256-abc';"), std::string::npos) << plain;
  EXPECT_NE(plain.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("nonce"), std::string::npos) << plain;
  std::string splash = page_policy("sha256-abc", "n0nce");
  EXPECT_NE(splash.find("style-src 'self' 'unsafe-inline' 'nonce-n0nce';"), std::string::npos) << splash;
  EXPECT_EQ(std::string_view(kStyleNoncePlaceholder), "__VL_STYLE_NONCE__");
  // Frames: the app's own, and the web and mail addresses a message's links navigate to (which the
  // shell's navigation policy then hands to the opener instead).
  EXPECT_NE(plain.find("; frame-src 'self' http: https: mailto:"), std::string::npos) << plain;
}

}  // namespace
}  // namespace vorlane::desktop
