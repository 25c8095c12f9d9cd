/*
 * Checks that query drops a parameter whose value is nullopt and writes a space as plus, that
 * form_encode percent-encodes a URL, and that send refuses plain HTTP to example.com with an error
 * marked never_sent.
 */
#include <gtest/gtest.h>

#include "http/http.h"

namespace vorlane::http {
namespace {

TEST(Http, QueryAndFormEncoding) {
  EXPECT_EQ(query({{"maxResults", "5"}, {"q", std::nullopt}, {"pageToken", "a b&c=d/é"}}),
            "maxResults=5&pageToken=a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(form_encode({{"redirect_uri", "http://127.0.0.1:1"}}), "redirect_uri=http%3A%2F%2F127.0.0.1%3A1");
}

TEST(Http, PlainHttpIsRefusedToAnyHostButLoopback) {
  auto agent = http_agent();
  auto r = send(*agent, "GET", "http://example.com/x", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().never_sent);
}

}  // namespace
}  // namespace vorlane::http
