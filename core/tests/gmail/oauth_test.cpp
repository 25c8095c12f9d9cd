#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "gmail/codec.h"
#include "gmail/oauth.h"
#include "gmail/secrets.h"
#include "support/fake_google.h"

namespace vorlane::gmail {
namespace {

using support::FakeGoogle;

struct EnvGuard {
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      else unsetenv(names_[i].c_str());
    }
  }
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

void set_or_unset(const char* name, const std::optional<std::string>& v) {
  if (v) setenv(name, v->c_str(), 1);
  else unsetenv(name);
}

TEST(OAuthConfig, ClientIdAndSecretComeFromTheEnvironmentOnly) {
  EnvGuard guard({"VORLANE_GOOGLE_CLIENT_ID", "VORLANE_GOOGLE_CLIENT_SECRET"});
  struct Case {
    std::optional<std::string> id, secret;
    bool ok;
    std::string want_id;
    std::optional<std::string> want_secret;
  } cases[] = {
      {std::nullopt, "s", false, "", std::nullopt},
      {"", "s", false, "", std::nullopt},
      {" \t ", "s", false, "", std::nullopt},
      {"\xff\xfe", "s", false, "", std::nullopt},
      {" id-1 ", std::nullopt, true, " id-1 ", std::nullopt},
      {"id-2", "  ", true, "id-2", std::nullopt},
      {"id-3", " sec ", true, "id-3", " sec "},
  };
  for (const auto& c : cases) {
    set_or_unset("VORLANE_GOOGLE_CLIENT_ID", c.id);
    set_or_unset("VORLANE_GOOGLE_CLIENT_SECRET", c.secret);
    auto cfg = OAuthConfig::from_env();
    SCOPED_TRACE(c.id.value_or("<unset>"));
    if (!c.ok) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error(), Error::auth(std::string(kNoClientId)));
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().display();
    EXPECT_EQ(cfg->client_id, c.want_id);
    EXPECT_EQ(cfg->client_secret, c.want_secret);
    EXPECT_TRUE(cfg->token_url.ends_with("/token"));
    EXPECT_TRUE(cfg->auth_url.ends_with("/o/oauth2/v2/auth"));
  }
}

TEST(OAuthConfig, AnOverriddenOriginKeepsThePathsAndMustBeLoopbackOrHttps) {
  auto def = endpoints_for(std::nullopt).value();
  EXPECT_TRUE(def.auth_url.starts_with("https://") && def.auth_url.ends_with("/o/oauth2/v2/auth"));
  EXPECT_TRUE(def.token_url.starts_with("https://") && def.token_url.ends_with("/token"));
  EXPECT_TRUE(def.api_base.starts_with("https://") && def.api_base.ends_with("/gmail/v1/users/me"));
  auto local = endpoints_for("http://127.0.0.1:8080/").value();
  EXPECT_EQ(local.auth_url, "http://127.0.0.1:8080/o/oauth2/v2/auth");
  EXPECT_EQ(local.token_url, "http://127.0.0.1:8080/token");
  EXPECT_EQ(local.api_base, "http://127.0.0.1:8080/gmail/v1/users/me");
  EXPECT_EQ(endpoints_for("https://google.test").value().token_url, "https://google.test/token");
  EXPECT_TRUE(endpoints_for("http://[::1]:9"));
  EXPECT_TRUE(endpoints_for("http://localhost:9"));
  // Only a bare origin: a path would come before Google's paths, user information would be logged.
  for (const char* bad : {"http://example.com", "http://10.0.0.1:80", "ftp://127.0.0.1", "127.0.0.1:80", "",
                          "http://127.0.0.1.evil.test", "http://127.0.0.1:1/x", "http://127.0.0.1:1/x/",
                          "http://127.0.0.1:1//", "http://127.0.0.1:1?a=b", "http://127.0.0.1:1/?a=b",
                          "http://127.0.0.1:1#f", "https://user:pw@google.test", "https://user@google.test",
                          "http://user:pw@127.0.0.1:1", "http://127.0.0.1:1\\@evil.test", "http://", "://127.0.0.1",
                          "http://127.0.0.1:1 /x"})
    EXPECT_FALSE(endpoints_for(std::string(bad))) << bad;
}

std::string challenge_of(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Runs the fake's authorisation step as a browser would and answers the code from the redirect.
std::string authorise(FakeGoogle& g, const std::string& redirect, const std::string& verifier) {
  httplib::Client c(g.origin());
  const std::string path = "/o/oauth2/v2/auth?" + http::form_encode({{"client_id", g.client_id},
                                                               {"redirect_uri", redirect},
                                                               {"response_type", "code"},
                                                               {"state", "st-1"},
                                                               {"code_challenge", challenge_of(verifier)},
                                                               {"code_challenge_method", "S256"}});
  auto res = c.Get(path);
  EXPECT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  const auto loc = res->get_header_value("Location");
  EXPECT_TRUE(loc.starts_with(redirect + "?code=")) << loc;
  EXPECT_TRUE(loc.ends_with("&state=st-1")) << loc;
  const auto start = loc.find("code=") + 5;
  return loc.substr(start, loc.find('&') - start);
}

TEST(TokenRequest, ExchangesACodeWithItsPkceVerifierOnce) {
  FakeGoogle g;
  auto agent = http::http_agent();
  const std::string redirect = "http://127.0.0.1:5555";
  const std::string verifier(64, 'v');
  auto exchange = [&](const std::string& code, const std::string& v) {
    return oauth::token_request(*agent, g.oauth(),
                                {{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", v},
                                 {"redirect_uri", redirect}});
  };
  const auto rejected = Error::auth("Google rejected the sign-in (invalid_grant); sign in again");
  // A wrong verifier is refused, and spends the code.
  auto code = authorise(g, redirect, verifier);
  EXPECT_EQ(exchange(code, std::string(64, 'w')).error(), rejected);
  code = authorise(g, redirect, verifier);
  auto t = exchange(code, verifier);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_FALSE(t->access_token.empty());
  ASSERT_TRUE(t->refresh_token);
  EXPECT_EQ(t->expires_in, 3600u);
  EXPECT_EQ(exchange(code, verifier).error(), rejected);
  // The refresh token it gave refreshes.
  auto r = oauth::token_request(*agent, g.oauth(), {{"grant_type", "refresh_token"}, {"refresh_token", *t->refresh_token}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_NE(r->access_token, t->access_token);
  EXPECT_FALSE(r->refresh_token);
  // A client without the secret the fake expects is refused.
  auto no_secret = g.oauth();
  no_secret.client_secret.reset();
  EXPECT_EQ(oauth::token_request(*agent, no_secret, {{"grant_type", "refresh_token"}, {"refresh_token", *t->refresh_token}})
                .error(),
            Error::auth("Google rejected the sign-in (invalid_client); sign in again"));
}

TEST(TokenRequest, AnswersAreReadStrictlyAndErrorsCarryNoSecret) {
  FakeGoogle g;
  auto agent = http::http_agent();
  struct Case {
    int status;
    std::string body;
    Result<TokenResponse> want;
  } cases[] = {
      {200, R"({"access_token":"at-SECRET"})", TokenResponse{"at-SECRET", 3600, std::nullopt}},
      {200, R"({"access_token":"at-SECRET","expires_in":10,"refresh_token":"rt-SECRET","scope":"x"})",
       TokenResponse{"at-SECRET", 10, "rt-SECRET"}},
      {200, R"({"expires_in":10})", fail(Error::json(""))},
      {200, R"({"access_token":5})", fail(Error::json(""))},
      {200, R"({"access_token":"at-SECRET","access_token":"b"})", fail(Error::json(""))},
      {200, R"({"access_token":"at-SECRET"} trailing)", fail(Error::json(""))},
      {200, R"({"access_token":"at-SECRET)", fail(Error::json(""))},
      {200, R"({"access_token":"at-SECRET","expires_in":-1})", fail(Error::json(""))},
      {400, "<html>nope</html>", fail(Error::auth("Google rejected the sign-in (unknown error); sign in again"))},
      {400, R"({"error":{"code":400}})", fail(Error::auth("Google rejected the sign-in (unknown error); sign in again"))},
      {401, R"({"error":"invalid_client"})",
       fail(Error::auth("Google rejected the sign-in (invalid_client); sign in again"))},
      {500, R"({"error":"x"})", fail(Error::provider("token endpoint 500"))},
      {302, "", fail(Error::provider("token endpoint 302"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    g.token_answer(c.status, c.body);
    auto r = oauth::token_request(*agent, g.oauth(), {{"grant_type", "refresh_token"}, {"refresh_token", "rt-SECRET"}});
    ASSERT_EQ(r.has_value(), c.want.has_value()) << (r ? "" : r.error().display());
    if (r) {
      EXPECT_EQ(r->access_token, c.want->access_token);
      EXPECT_EQ(r->expires_in, c.want->expires_in);
      EXPECT_EQ(r->refresh_token, c.want->refresh_token);
      continue;
    }
    EXPECT_EQ(r.error().kind(), c.want.error().kind());
    if (c.want.error().kind() != Error::Kind::Json) {
      EXPECT_EQ(r.error(), c.want.error());
    }
    EXPECT_EQ(r.error().display().find("SECRET"), std::string::npos) << r.error().display();
  }
}

TEST(TokenRequest, NoServerIsOffline) {
  int port;
  {
    FakeGoogle gone;
    port = std::stoi(gone.origin().substr(gone.origin().rfind(':') + 1));
  }
  OAuthConfig cfg{"id", "", "http://127.0.0.1:" + std::to_string(port) + "/token", std::nullopt};
  auto agent = http::http_agent();
  EXPECT_EQ(oauth::token_request(*agent, cfg, {}).error(), Error::offline());
}

TEST(RefreshKey, IsTheLowerCasedAddress) {
  EXPECT_EQ(oauth::refresh_key("Ärger@Example.COM"), "google-refresh-token:ärger@example.com");
}

// Without a Secret Service every operation fails with the keychain text; with one (the gmail_keyring test
// runs these in a private session bus with an unlocked keyring) secrets round-trip.
TEST(Keyring, WithoutSecretServiceEachOperationFails) {
  if (std::getenv("VORLANE_TEST_KEYRING")) GTEST_SKIP() << "a Secret Service is running";
  EnvGuard guard({"DBUS_SESSION_BUS_ADDRESS"});
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorlane-test-bus", 1);
  auto store = secrets::default_store();  // constructing touches nothing
  auto g = store->get("k");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), Error::Kind::Auth);
  EXPECT_TRUE(g.error().detail().starts_with("keychain: ")) << g.error().detail();
  auto s = store->set("k", "secret-value");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().detail().starts_with("keychain: "));
  EXPECT_EQ(s.error().detail().find("secret-value"), std::string::npos);
  EXPECT_FALSE(store->remove("k"));
}

TEST(Keyring, StoresReplacesAndDeletes) {
  if (!std::getenv("VORLANE_TEST_KEYRING")) GTEST_SKIP() << "needs a Secret Service (ctest -R gmail_keyring)";
  auto store = secrets::default_store();
  const std::string key = oauth::refresh_key("Someone@Example.com");
  EXPECT_EQ(store->get(key).value(), std::nullopt);
  EXPECT_TRUE(store->remove(key));  // missing: still success
  ASSERT_TRUE(store->set(key, "rt-1"));
  ASSERT_TRUE(store->set(key, "rt-2 ünïcode"));
  EXPECT_EQ(store->get(key).value(), "rt-2 ünïcode");
  EXPECT_EQ(store->get("google-refresh-token:other@example.com").value(), std::nullopt);
  ASSERT_TRUE(store->remove(key));
  EXPECT_EQ(store->get(key).value(), std::nullopt);
}

}  // namespace
}  // namespace vorlane::gmail
