/*
 * Obtains a Google refresh token through the user's browser. prepare_sign_in binds a loopback
 * port, then builds a URL that carries this port, a random state and the hash of a random
 * verifier. complete_sign_in waits on that port until a request brings the same state back, trades
 * its code and the verifier for tokens, and asks the Gmail profile for the address. The browser's
 * connection travels along as a BrowserReply, so the tab is answered once the outcome is known.
 * The listener and its stoppers share one ListenerSocket, whose mutex keeps a stop on another
 * thread from touching a descriptor that is already closed.
 */
#include "gmail/signin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <map>
#include <optional>
#include <vector>

#include "base/text.h"
#include "gmail/codec.h"

namespace vorlane::gmail::oauth {
namespace {

constexpr std::size_t kReadChunk = 8 * 1024;
// Bounds the memory one connection can take; reading ends here even when the headers go on.
constexpr std::size_t kMaxRequest = 16 * 1024;
// How often a wait looks whether it was stopped.
constexpr std::chrono::milliseconds kPollSlice{50};

// Gives 0 to 15, or -1 for a character that is no hex digit, which form_decode_one uses to
// recognise a malformed escape.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%2Fb+c" into "a/b c". A '%' without two hex digits after it stays as it is, so malformed
// input never fails.
std::string form_decode_one(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 &&
               hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A form-urlencoded query; a later pair wins over an earlier one of the same name.
std::map<std::string, std::string> form_decode(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    // The last pair has no '&' after it; emptying the view here is what ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // A pair without '=' becomes a name with an empty value: for "code", eq is npos and substr(0,
    // npos) takes the whole pair.
    out[form_decode_one(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : form_decode_one(pair.substr(eq + 1));
  }
  return out;
}

// The request line of one request (read until the blank line, at most 16 KiB) by `deadline`; none when it
// cannot be read, is not finished by then, or `stopped` says so first.
template <class Stopped>
std::optional<std::string> read_request_line(int fd, std::chrono::steady_clock::time_point deadline,
                                             const Stopped& stopped) {
  std::string got;
  char buf[kReadChunk];
  while (got.size() < kMaxRequest) {
    // Rounded up, so a remainder of 0.4 ms polls for 1 ms instead of counting as expired, and zero
    // or less means the deadline has really passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stopped()) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    // Both a timed-out slice and an interrupted poll return to the top, where the deadline and the
    // stop flag are looked at again.
    if (ready <= 0) continue;
    // The connection itself is blocking, so MSG_DONTWAIT keeps a false readiness report from
    // holding the thread past its deadline.
    const auto n = ::recv(fd, buf, std::min(sizeof buf, kMaxRequest - got.size()), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find("\r\n\r\n") != std::string::npos || got.find("\n\n") != std::string::npos) break;
  }
  const auto eol = got.find('\n');
  // Headers cut off at 16 KiB do no harm once the first line is complete; without any line end the
  // target itself may be cut, so nothing is returned.
  if (eol == std::string::npos && got.size() >= kMaxRequest) return std::nullopt;
  std::string line = got.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The target of a "GET <target> ..." request line; none for anything else.
std::optional<std::string> get_target(std::string_view line) {
  // From "GET /?code=x HTTP/1.1" this leaves "/?code=x". The method is matched in upper case, and
  // without a second space the rest of the line is the target.
  if (!line.starts_with("GET ")) return std::nullopt;
  line.remove_prefix(4);
  while (line.starts_with(' ')) line.remove_prefix(1);
  const auto end = line.find(' ');
  auto target = line.substr(0, end);
  if (target.empty()) return std::nullopt;
  return std::string(target);
}

}  // namespace

// Held through shared_ptr by the listener and its ListenerStop handles, so a handle stays usable
// after the listener is gone and then finds fd at -1.
struct ListenerSocket {
  std::mutex mu;
  int fd = -1;  // written under `mu`; read freely by the owner, the only thread that closes it
  std::atomic<bool> stopped = false;
};

void ListenerStop::stop() const {
  // Held across the shutdown as well: close() takes the same lock, so the descriptor number cannot
  // be released and reused for something else in between.
  std::lock_guard lock(socket_->mu);
  if (socket_->fd < 0) return;  // its wait is over: what follows is the sign-in's own business
  // Set before the shutdown, so that the wait it wakes already sees the flag and reports a stop,
  // not a socket error.
  socket_->stopped = true;
  // On a listening socket this ends the listening: connections are refused and a waiting poll wakes.
  ::shutdown(socket_->fd, SHUT_RDWR);
}

bool ListenerStop::stopped() const { return socket_->stopped; }

// Hashes the verifier's text as it is sent later, not the bytes it was encoded from. The 32-byte
// digest becomes 43 characters.
Pkce Pkce::from_verifier(std::string verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  auto challenge = base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return {std::move(verifier), std::move(challenge)};
}

Result<std::string> random_token(std::size_t n) {
  std::string bytes(n, '\0');
  // RAND_bytes reports success with exactly 1; any other result leaves bytes that must not be used
  // as a secret.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
    return fail(Error::auth("no system randomness"));
  return base64url_encode(bytes);
}

// "offline" together with "consent" asks Google for a refresh token even when the user has agreed
// before; complete_sign_in fails without one. The '?' is added here, so auth_url must not bring a
// query of its own.
std::string authorization_url(const OAuthConfig& config, std::string_view redirect_uri, std::string_view state,
                              std::string_view challenge) {
  const std::vector<std::pair<std::string, std::string>> pairs{
      {"client_id", config.client_id},
      {"redirect_uri", std::string(redirect_uri)},
      {"response_type", "code"},
      {"scope", std::string(kGmailModifyScope)},
      {"state", std::string(state)},
      {"code_challenge", std::string(challenge)},
      {"code_challenge_method", "S256"},
      {"access_type", "offline"},
      {"prompt", "consent"},
  };
  return config.auth_url + "?" + http::form_encode(pairs);
}

// Takes over `fd` and closes it on every path, so the caller must not use it afterwards. `message`
// enters the page unescaped and should be fixed text.
void respond(int fd, std::string_view status, std::string_view message) {
  const std::string body =
      "<!doctype html><meta charset=utf-8><title>Vorlane</title><p>" + std::string(message) + "</p>";
  const std::string answer = "HTTP/1.1 " + std::string(status) +
                             "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < answer.size()) {
    // send may take only part of the answer, hence the loop. Without MSG_NOSIGNAL a tab that was
    // already closed would raise SIGPIPE, which by default ends the process.
    const auto n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

BrowserReply& BrowserReply::operator=(BrowserReply&& o) noexcept {
  if (this != &o) {
    // The connection held so far would otherwise be lost open; it gets the failure page before the
    // new one moves in.
    if (fd_ >= 0) answer_failed();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

BrowserReply::~BrowserReply() {
  if (fd_ >= 0) answer_failed();
}

void BrowserReply::answer_signed_in() {
  if (fd_ < 0) return;
  // The member is cleared before the answer goes out, so a second call or the destructor finds -1
  // and cannot write to or close the descriptor again.
  respond(std::exchange(fd_, -1), "200 OK", "Signed in to Vorlane. You can close this tab.");
}

void BrowserReply::answer_failed() {
  if (fd_ < 0) return;
  respond(std::exchange(fd_, -1), "400 Bad Request", "Sign-in failed. Vorlane shows why.");
}

Result<LoopbackListener> LoopbackListener::bind() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::errno_io(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below writes the chosen port back into `addr`.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(Error::errno_io(err));
  }
  auto socket = std::make_shared<ListenerSocket>();
  socket->fd = fd;
  return LoopbackListener(std::move(socket), ntohs(addr.sin_port));
}

LoopbackListener::~LoopbackListener() { close(); }

// Can be called repeatedly, and on a listener that was moved from, whose socket_ is null. Setting
// fd to -1 turns later stops into no-ops.
void LoopbackListener::close() {
  if (!socket_) return;
  std::lock_guard lock(socket_->mu);
  if (socket_->fd >= 0) ::close(socket_->fd);
  socket_->fd = -1;
}

// Works after close() too, since port_ is kept. complete_sign_in relies on this: the token request
// must repeat the redirect URI given in the authorisation URL.
std::string LoopbackListener::redirect_uri() const { return "http://127.0.0.1:" + std::to_string(port_); }

Result<Redirect> LoopbackListener::await_redirect(std::string_view state, std::chrono::milliseconds wait,
                                                  std::chrono::milliseconds per_connection) {
  const int fd = socket_ ? socket_->fd : -1;
  if (fd < 0) return fail(Error::io("the sign-in listener is closed"));
  const int flags = ::fcntl(fd, F_GETFL);
  // A connection can vanish between poll and accept; a blocking accept would then wait with no
  // regard to the deadline or a stop.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(Error::errno_io(errno));
  const auto stopped = [&] { return socket_->stopped.load(); };
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (stopped()) return fail(Error::auth("sign-in replaced by another"));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(Error::auth("sign-in timed out"));
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (::poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count())) <= 0) continue;
    // Blocking, for the answer; the request is read without waiting, by the connection's own deadline.
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // After a stop, accept fails because the socket no longer listens; going round again lets
      // the check at the top report it as a replaced sign-in.
      if (stopped() || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return fail(Error::errno_io(errno));
    }
    // The deadline is the connection's, not each read's: a request sent a byte at a time cannot hold the
    // listener for longer.
    const auto line = read_request_line(conn, std::min(now + per_connection, deadline), stopped);
    const auto target = line ? get_target(*line) : std::nullopt;
    if (!target) {
      ::close(conn);
      continue;
    }
    const auto q = target->find('?');
    // Only the query counts, the path is ignored. A target without '?' gives an empty map and ends
    // in the 404 below, as a request for an icon does.
    auto query = form_decode(q == std::string::npos ? std::string_view() : std::string_view(*target).substr(q + 1));
    const auto code = query.find("code");
    const auto error = query.find("error");
    if (code == query.end() && error == query.end()) {
      respond(conn, "404 Not Found", "Not found.");
      continue;
    }
    // Anyone on this machine can reach the port: only the redirect of the sign-in started here counts.
    const auto got_state = query.find("state");
    // Compared before "error" is acted on, because a refusal ends the wait just as a code does.
    if (got_state == query.end() || got_state->second != state) {
      respond(conn, "400 Bad Request", "Sign-in failed: state mismatch.");
      continue;
    }
    if (error != query.end()) {
      respond(conn, "400 Bad Request", "Sign-in was cancelled.");
      return fail(Error::auth("Google refused sign-in: " + error->second));
    }
    // The connection stays open and unanswered here; from now on the BrowserReply owns it.
    return Redirect{std::move(code->second), BrowserReply(conn)};
  }
}

Result<std::string> profile_email(http::HttpAgent& agent, const std::string& api_base, const std::string& access_token) {
  auto r = http::send(agent, "GET", api_base + "/profile", access_token, std::nullopt);
  if (!r) return fail(Error::offline());
  if (r->status < 200 || r->status > 299) return fail(Error::provider("profile " + std::to_string(r->status)));
  auto j = VL_TRY(parse_strict(r->body));
  if (!j.is_object()) return fail(Error::provider("profile has no emailAddress"));
  auto it = j.find("emailAddress");
  if (it == j.end() || !it->is_string()) return fail(Error::provider("profile has no emailAddress"));
  return text::lower(it->get<std::string>());
}

Result<PendingSignIn> prepare_sign_in(const OAuthConfig& config) {
  // Must come first: the URL needs the port that binding yields.
  auto listener = VL_TRY(LoopbackListener::bind());
  auto pkce = Pkce::from_verifier(VL_TRY(random_token(48)));
  auto state = VL_TRY(random_token(24));
  auto url = authorization_url(config, listener.redirect_uri(), state, pkce.challenge);
  return PendingSignIn{std::move(url), std::move(listener), config, std::move(state), std::move(pkce.verifier)};
}

Result<Granted> complete_sign_in(PendingSignIn& pending, const std::string& api_base, std::chrono::milliseconds wait) {
  auto redirect = pending.listener.await_redirect(pending.state, wait);
  // Closed before the result is looked at, so the port is freed on success and failure alike.
  pending.listener.close();
  if (!redirect) return fail(std::move(redirect).error());
  // From here a failure drops `browser` unanswered, which tells the tab the sign-in failed.
  auto agent = http::http_agent();
  auto tokens = VL_TRY(token_request(*agent, pending.config,
                                     {{"grant_type", "authorization_code"},
                                      {"code", redirect->code},
                                      {"code_verifier", pending.verifier},
                                      {"redirect_uri", pending.listener.redirect_uri()}}));
  if (!tokens.refresh_token) return fail(Error::auth("Google returned no refresh token"));
  auto email = VL_TRY(profile_email(*agent, api_base, tokens.access_token));
  // Moving `browser` out leaves -1 behind, so the end of `redirect` does not send the failure
  // page.
  return Granted{std::move(email), std::move(*tokens.refresh_token), std::move(redirect->browser)};
}

}  // namespace vorlane::gmail::oauth
