#pragma once
// The browser half of a Google sign-in: PKCE, the authorisation URL and the loopback listener that receives
// the browser's redirect. The core's sign-in (api) stores the token and records the account.
//
//   auto pending = VL_TRY(gmail::oauth::prepare_sign_in(config));   // binds 127.0.0.1:0; pending.url
//   ... the browser opens pending.url ...
//   auto granted = VL_TRY(gmail::oauth::complete_sign_in(pending, api_base, std::chrono::seconds(300)));
//   ... store granted.refresh_token, record granted.email ...
//   granted.browser.answer_signed_in();          // the tab learns the outcome only now
//
// Codes, verifiers and tokens are secrets: no error text here carries one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "gmail/oauth.h"
#include "http/http.h"

namespace vorlane::gmail::oauth {

inline constexpr std::string_view kGmailModifyScope = "https://www.googleapis.com/auth/gmail.modify";

// PKCE (RFC 7636, S256): the challenge is base64url(SHA-256(verifier)) without padding.
struct Pkce {
  std::string verifier;
  std::string challenge;
  static Pkce from_verifier(std::string verifier);
};

// n bytes of the system's secure randomness, base64url without padding; Auth "no system randomness".
Result<std::string> random_token(std::size_t n);

// The authorisation endpoint with its nine pairs: client_id, redirect_uri, response_type, scope, state,
// code_challenge, code_challenge_method, access_type, prompt.
std::string authorization_url(const OAuthConfig& config, std::string_view redirect_uri, std::string_view state,
                              std::string_view challenge);

// Writes the page answer ("200 OK", "400 Bad Request" or "404 Not Found" with `message` in a small HTML
// page) and closes the connection. Write failures are ignored.
void respond(int fd, std::string_view status, std::string_view message);

// The browser's redirect connection, held open until the sign-in's outcome is known; a reply that is
// dropped unanswered tells the tab the sign-in failed.
class BrowserReply {
 public:
  BrowserReply() = default;
  explicit BrowserReply(int fd) : fd_(fd) {}
  BrowserReply(BrowserReply&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  BrowserReply& operator=(BrowserReply&& o) noexcept;
  ~BrowserReply();

  void answer_signed_in();  // 200 "Signed in to Vorlane. You can close this tab."
  void answer_failed();     // 400, pointing at the application for the reason

 private:
  int fd_ = -1;
};

struct Redirect {
  std::string code;
  BrowserReply browser;
};

// How long one connection to the listener may take to send its request, however it trickles in.
inline constexpr std::chrono::milliseconds kConnectionWait{5'000};

struct ListenerSocket;

// Stops a listener from any thread: its port refuses at once and its wait ends (the listener's owner
// still closes it). Stopping a listener that is closed does nothing, and `stopped` stays false.
class ListenerStop {
 public:
  explicit ListenerStop(std::shared_ptr<ListenerSocket> socket) : socket_(std::move(socket)) {}
  void stop() const;
  bool stopped() const;

 private:
  std::shared_ptr<ListenerSocket> socket_;
};

// A one-shot HTTP listener on 127.0.0.1 with a port the system picks.
class LoopbackListener {
 public:
  // Io when the socket cannot be bound or its port read.
  static Result<LoopbackListener> bind();
  LoopbackListener(LoopbackListener&& o) noexcept = default;
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  ~LoopbackListener();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", no path.
  std::string redirect_uri() const;
  ListenerStop stopper() const { return ListenerStop(socket_); }
  // Waits up to `wait` for the redirect carrying "code" or "error" with `state`, one connection at a time,
  // each given `per_connection` to send its request. Other requests get 404, and a state other than
  // `state` 400 (another page cannot end the sign-in): the wait goes on. Unreadable and unfinished
  // requests are dropped. "error": 400 and Auth "Google refused sign-in: {error}"; none in time: Auth
  // "sign-in timed out"; stopped: Auth "sign-in replaced by another". The code's connection is answered
  // by the caller.
  Result<Redirect> await_redirect(std::string_view state, std::chrono::milliseconds wait,
                                  std::chrono::milliseconds per_connection = kConnectionWait);
  void close();

 private:
  LoopbackListener(std::shared_ptr<ListenerSocket> socket, std::uint16_t port)
      : socket_(std::move(socket)), port_(port) {}
  std::shared_ptr<ListenerSocket> socket_;
  std::uint16_t port_ = 0;
};

// The account's address (lower case) from the Gmail profile: Offline without an answer, Provider "profile
// {status}" for a status outside 2xx, Json for an unreadable body, Provider "profile has no emailAddress".
Result<std::string> profile_email(http::HttpAgent& agent, const std::string& api_base, const std::string& access_token);

// A sign-in whose URL has been handed out: the listener and what the exchange needs.
struct PendingSignIn {
  std::string url;
  LoopbackListener listener;
  OAuthConfig config;
  std::string state;
  std::string verifier;
};

// Binds the listener and builds the URL (a 64-character verifier, a 32-character state).
Result<PendingSignIn> prepare_sign_in(const OAuthConfig& config);

// What the browser half yields: the account's address, its refresh token, and the tab awaiting the outcome.
struct Granted {
  std::string email;
  std::string refresh_token;
  BrowserReply browser;
};

// Awaits the redirect (the listener is closed once it returns), exchanges the code with the verifier, and
// asks the profile for the address. Auth "Google returned no refresh token" without one. On failure after
// the code was accepted the tab is told so.
Result<Granted> complete_sign_in(PendingSignIn& pending, const std::string& api_base, std::chrono::milliseconds wait);

}  // namespace vorlane::gmail::oauth
