#pragma once
// The app's HTTP client (the Gmail client and the Google sign-in, the model download, the one-click
// unsubscribe POST): libcurl with the system's CA store.
//
//   auto agent = http::http_agent();
//   auto r = http::send(*agent, "POST", url, std::nullopt, http::Body{"application/json", text});
//   if (!r) { r.error().never_sent ... }       // no answer: a transport failure
//   else    { r->status, r->body }              // every status is an answer
//
// Plain http:// is refused except to loopback hosts (a local test server); https is verified against the
// system's trust store. Redirects are not followed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <expected>

namespace vorlane::http {

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;  // valid UTF-8, at most kMaxAnswerBytes
};

// No answer. `never_sent` is true only when the failure proves the request never left the machine (the
// host did not resolve, the connection was refused or not made, the URL was refused before sending).
struct TransportFailure {
  bool never_sent = false;
  std::string message;  // the HTTP client's description; never holds the URL
};

using HttpResult = std::expected<HttpAnswer, TransportFailure>;

struct Body {
  std::string content_type;
  std::string bytes;
};

inline constexpr std::size_t kMaxAnswerBytes = 268'435'456;

// Which connection a request may go out on. On a kept-alive connection that dies before the first answer
// byte, libcurl sends the request again by itself on a new one; a request that must not be repeated takes
// a connection of its own, closed after it, so that it leaves at most once.
enum class Connection { Reused, Fresh };

// An HTTP client: a small pool of libcurl handles (connections are reused), safe for concurrent sends.
// Each request has an overall limit of 120 s.
class HttpAgent {
 public:
  HttpAgent();
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

 private:
  friend HttpResult send(HttpAgent&, std::string_view, const std::string&, const std::optional<std::string>&,
                         const std::optional<Body>&, Connection);
  void* take();
  void give(void* handle);
  std::mutex mu_;
  std::vector<void*> idle_;
};

std::shared_ptr<HttpAgent> http_agent();

// One request. With a token, "Authorization: Bearer <token>"; with a body, its Content-Type and bytes.
HttpResult send(HttpAgent& agent, std::string_view method, const std::string& url,
                const std::optional<std::string>& bearer, const std::optional<Body>& body,
                Connection connection = Connection::Reused);

// One POST over https made on a connection of its own to `address` (numeric IPv4 or IPv6) and nowhere else:
// the host keeps its name for TLS and the Host header but is never looked up, no proxy is used and a
// redirect is answered, not followed. Same TLS settings as `send`; `limit` covers the whole
// request; an answer longer than `max_answer` bytes is cut off there (its status still counts).
HttpResult post_pinned(const std::string& url, const std::string& address, const Body& body,
                       std::chrono::milliseconds limit, std::size_t max_answer);
// The host of the URL as requests read it (lower case, IPv4 numbers normalised); none when it has none.
std::optional<std::string> url_host(const std::string& url);

// Whether the URL is https, or http to a loopback host (127.0.0.0/8, ::1, localhost).
bool allowed_url(const std::string& url);

// application/x-www-form-urlencoded: pairs joined by "&", space as "+", other reserved bytes as %XX.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// The same for (key, optional value) pairs; pairs without a value are left out.
std::string query(const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs);

}  // namespace vorlane::http
