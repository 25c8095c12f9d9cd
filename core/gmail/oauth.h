#pragma once
// Google sign-in pieces shared by the browser sign-in, the Gmail client and account removal: the OAuth
// client's configuration, Google's endpoints, the token endpoint call and the key of a refresh token.
//
//   auto config = VL_TRY(gmail::OAuthConfig::from_env());
//   auto agent = http::http_agent();
//   auto tokens = VL_TRY(gmail::oauth::token_request(*agent, config,
//       {{"grant_type", "refresh_token"}, {"refresh_token", stored}}));
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/http.h"

namespace vorlane::gmail {

// Google's three origins with their paths. VORLANE_GOOGLE_BASE (an origin such as http://127.0.0.1:PORT,
// accepted only for https or a loopback host, without path, query, fragment or user information) replaces
// the origins, keeping the paths; it is read once, and its use is logged once to stderr.
struct GoogleEndpoints {
  std::string auth_url;   // .../o/oauth2/v2/auth
  std::string token_url;  // .../token
  std::string api_base;   // .../gmail/v1/users/me
};
const GoogleEndpoints& google_endpoints();
// The endpoints under `base`, a bare origin (scheme, host, optional port, at most one trailing slash);
// none when `base` is anything more or is not https or http to a loopback host. The Google origins
// themselves when `base` is none.
std::optional<GoogleEndpoints> endpoints_for(const std::optional<std::string>& base);

// The OAuth client (an installed application). Copied by value into each user.
struct OAuthConfig {
  std::string client_id;
  std::string auth_url;
  std::string token_url;
  std::optional<std::string> client_secret;

  // VORLANE_GOOGLE_CLIENT_ID and VORLANE_GOOGLE_CLIENT_SECRET, each counting as set when it holds valid
  // UTF-8 with something besides white space, then taken whole. Without a client id: Auth kNoClientId.
  static Result<OAuthConfig> from_env();
};

inline constexpr std::string_view kNoClientId =
    "VORLANE_GOOGLE_CLIENT_ID is not set; create a Google OAuth desktop client and set it (and "
    "VORLANE_GOOGLE_CLIENT_SECRET if Google issued one)";

// The token endpoint's answer.
struct TokenResponse {
  std::string access_token;
  std::uint64_t expires_in = 3600;  // seconds
  std::optional<std::string> refresh_token;
};

namespace oauth {

// The secret-store key of an account's refresh token: "google-refresh-token:" and the lower-cased address.
std::string refresh_key(std::string_view address);

// POSTs client_id, client_secret (when configured) and `pairs` form-encoded to the token endpoint, once.
// Offline without an answer; Json for a 2xx that is not a token answer; Auth "Google rejected the sign-in
// ({error}); sign in again" for 400/401; Provider "token endpoint {status}" otherwise. Error texts never
// carry the pairs (codes, verifiers and tokens are secrets).
Result<TokenResponse> token_request(http::HttpAgent& agent, const OAuthConfig& config,
                                    const std::vector<std::pair<std::string, std::string>>& pairs);

// Reads a token endpoint answer (a 2xx body).
Result<TokenResponse> read_token_response(std::string_view body);

}  // namespace oauth
}  // namespace vorlane::gmail
