/*
 * Finds out where and as whom to talk to Google's sign-in service and exchanges grants for tokens
 * there. from_env joins the client id and secret from the environment with the endpoints, which
 * google_endpoints settles on first use and keeps for the process. token_request then posts the
 * client's credentials plus the caller's pairs and hands a 2xx body to read_token_response.
 * Failures become Error values chosen by transport result and status.
 */
#include "gmail/oauth.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "gmail/codec.h"

namespace vorlane::gmail {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!text::is_utf8(s) || text::is_blank(s)) return std::nullopt;
  return s;
}

// Scheme "://" host [":" port] and nothing else: a path would be put before Google's paths, and user
// information would be logged with the origin.
bool bare_origin(std::string_view origin) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const auto authority = origin.substr(sep + 3);
  // '/', '?', '#' and '@' are not in the set, so a path, query, fragment or user name makes the
  // origin fail.
  return !authority.empty() && std::ranges::all_of(authority, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

std::optional<GoogleEndpoints> endpoints_for(const std::optional<std::string>& base) {
  if (!base)
    return GoogleEndpoints{"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
                           "https://gmail.googleapis.com/gmail/v1/users/me"};
  std::string origin = *base;
  // Only one slash goes; a second one stays in the authority and makes bare_origin refuse the
  // value.
  if (origin.ends_with('/')) origin.pop_back();
  if (!bare_origin(origin) || !http::allowed_url(origin + "/")) return std::nullopt;
  return GoogleEndpoints{origin + "/o/oauth2/v2/auth", origin + "/token", origin + "/gmail/v1/users/me"};
}

const GoogleEndpoints& google_endpoints() {
  static const GoogleEndpoints endpoints = [] {
    const auto base = env("VORLANE_GOOGLE_BASE");
    if (base) {
      if (auto e = endpoints_for(base)) {
        std::fprintf(stderr, "vorlane: Google endpoints replaced by VORLANE_GOOGLE_BASE=%s\n", base->c_str());
        return *e;
      }
      std::fprintf(stderr, "vorlane: VORLANE_GOOGLE_BASE ignored: only a bare https or loopback http origin\n");
    }
    // endpoints_for gives a value whenever base is none, so the dereference holds.
    return *endpoints_for(std::nullopt);
  }();
  return endpoints;
}

Result<OAuthConfig> OAuthConfig::from_env() {
  auto id = env("VORLANE_GOOGLE_CLIENT_ID");
  if (!id) return fail(Error::auth(std::string(kNoClientId)));
  const auto& e = google_endpoints();
  return OAuthConfig{std::move(*id), e.auth_url, e.token_url, env("VORLANE_GOOGLE_CLIENT_SECRET")};
}

namespace oauth {

std::string refresh_key(std::string_view address) { return "google-refresh-token:" + text::lower(address); }

Result<TokenResponse> read_token_response(std::string_view body) {
  auto parsed = parse_strict(body);
  // The reader's message quotes what it read last, which may be a piece of a token.
  if (!parsed) return fail(Error::json("token answer is not one JSON value without repeated keys"));
  auto& j = *parsed;
  if (!j.is_object()) return fail(Error::json("token answer is not an object"));
  TokenResponse t;
  auto at = j.find("access_token");
  if (at == j.end() || !at->is_string()) return fail(Error::json("token answer: access_token: missing or not text"));
  t.access_token = at->get<std::string>();
  if (auto ex = j.find("expires_in"); ex != j.end()) {
    // An absent expires_in keeps the default of 3600; a negative number, a fraction or a quoted
    // "3599" fails the whole answer.
    if (!ex->is_number_unsigned()) return fail(Error::json("token answer: expires_in: not an unsigned integer"));
    t.expires_in = ex->get<std::uint64_t>();
  }
  if (auto rt = j.find("refresh_token"); rt != j.end()) {
    if (!rt->is_string()) return fail(Error::json("token answer: refresh_token: not text"));
    t.refresh_token = rt->get<std::string>();
  }
  return t;
}

Result<TokenResponse> token_request(http::HttpAgent& agent, const OAuthConfig& config,
                                    const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The client's own fields go first, and pairs is appended unchanged without a check for repeated
  // names.
  std::vector<std::pair<std::string, std::string>> form{{"client_id", config.client_id}};
  if (config.client_secret) form.emplace_back("client_secret", *config.client_secret);
  form.insert(form.end(), pairs.begin(), pairs.end());
  auto r = http::send(agent, "POST", config.token_url, std::nullopt,
                http::Body{"application/x-www-form-urlencoded", http::form_encode(form)});
  // Any transport failure ends here, including an answer that was too long or not UTF-8; the
  // detail is dropped.
  if (!r) return fail(Error::offline());
  if (r->status >= 200 && r->status <= 299) return read_token_response(r->body);
  if (r->status == 400 || r->status == 401) {
    std::string reason = "unknown error";
    // The body is only a source for the reason: if it is unreadable or has no text in "error", the
    // message says "unknown error" and the kind stays Auth.
    if (auto j = parse_strict(r->body); j && j->is_object()) {
      if (auto e = j->find("error"); e != j->end() && e->is_string()) reason = e->get<std::string>();
    }
    return fail(Error::auth("Google rejected the sign-in (" + reason + "); sign in again"));
  }
  return fail(Error::provider("token endpoint " + std::to_string(r->status)));
}

}  // namespace oauth
}  // namespace vorlane::gmail
