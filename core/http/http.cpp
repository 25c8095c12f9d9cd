/*
 * Runs blocking HTTP requests through libcurl's easy interface and builds form-encoded text for
 * them. There are two routes: send borrows a handle from an HttpAgent pool so connections can be
 * reused, while post_pinned makes a throwaway handle whose socket may go to one given numeric
 * address. Both collect the answer through a size-capped write callback and hand back either an
 * HttpAnswer, whatever its status code, or a TransportFailure. That failure's flag is true when
 * the request cannot have reached the server. Setup of libcurl happens once, on first construction
 * of an agent or first use of the pinned route.
 */
#include "http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <cstring>

#include "base/text.h"

namespace vorlane::http {
namespace {

// curl_global_init must come before other libcurl use; call_once makes racing first callers wait
// until it has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string data;
  bool too_long = false;
};

// Returning less than len makes curl fail the transfer with a write error; too_long lets send tell
// that case from other failures. A chunk that would pass the cap is dropped whole.
size_t on_data(char* ptr, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (sink->data.size() + len > kMaxAnswerBytes) {
    sink->too_long = true;
    return 0;  // aborts the transfer
  }
  sink->data.append(ptr, len);
  return len;
}

// Lists the errors that arise before a request can be sent. A timeout is left out, since the
// server may already have acted on the request by then.
bool never_left(CURLcode c) {
  return c == CURLE_COULDNT_RESOLVE_HOST || c == CURLE_COULDNT_RESOLVE_PROXY || c == CURLE_COULDNT_CONNECT ||
         c == CURLE_UNSUPPORTED_PROTOCOL || c == CURLE_URL_MALFORMAT;
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace

HttpAgent::HttpAgent() { global_init(); }

// Frees the idle handles; one still out with a caller is not in the list, so the agent must
// outlive each send that uses it.
HttpAgent::~HttpAgent() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Hands over the most recently returned handle, or a new one when none is idle, so concurrent
// sends never share one. The result can be null, and a reused handle still carries its old
// options.
void* HttpAgent::take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpAgent::give(void* handle) {
  std::lock_guard lk(mu_);
  idle_.push_back(handle);
}

// Each call builds a separate pool; connections are reused just between sends given the same
// agent.
std::shared_ptr<HttpAgent> http_agent() { return std::make_shared<HttpAgent>(); }

// Uses curl's own URL parser, so the check reads the host as the transfer will. A URL without a
// scheme fails to parse and is refused.
bool allowed_url(const std::string& url) {
  CURLU* u = curl_url();
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      const std::string s = text::lower(scheme);
      ok = s == "https" || (s == "http" && loopback_host(text::lower(host)));
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

HttpResult send(HttpAgent& agent, std::string_view method, const std::string& url,
                const std::optional<std::string>& bearer, const std::optional<Body>& body, Connection connection) {
  if (!allowed_url(url))
    return std::unexpected(TransportFailure{true, "refused URL: only https, or http to a loopback host"});
  CURL* h = static_cast<CURL*>(agent.take());
  if (!h) return std::unexpected(TransportFailure{true, "cannot create an HTTP handle"});
  // Clears the last request's options, among them pointers to that call's sink and body, but keeps
  // live connections.
  curl_easy_reset(h);
  Sink sink;
  curl_slist* headers = nullptr;
  std::string auth;
  if (bearer) {
    auth = "Authorization: Bearer " + *bearer;
    headers = curl_slist_append(headers, auth.c_str());
  }
  std::string type;
  if (body) {
    type = "Content-Type: " + body->content_type;
    headers = curl_slist_append(headers, type.c_str());
  }
  // An empty Expect header stops curl from adding "Expect: 100-continue", which can delay larger
  // bodies while it waits for a reply.
  headers = curl_slist_append(headers, "Expect:");
  const std::string m(method);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 120'000L);
  // A redirect comes back as a plain answer; following it would skip the allowed_url check on the
  // new target.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (connection == Connection::Fresh) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // POST and PUT without a body still send an explicit zero length. The size is set because the
    // bytes may contain NULs, and curl does not copy them, so body must live until the transfer
    // ends.
    if (body || m == "POST" || m == "PUT") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->bytes.size() : 0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->bytes.data() : "");
    }
    // Replaces just the method word: a PUT goes out as a POST with another verb, a DELETE without
    // body as a GET with another verb.
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle keeps its connection cache for the next request, but not the token in its header list.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  agent.give(h);
  if (rc != CURLE_OK) {
    if (sink.too_long) return std::unexpected(TransportFailure{false, "answer longer than 256 MiB"});
    return std::unexpected(TransportFailure{never_left(rc), curl_easy_strerror(rc)});
  }
  if (!text::is_utf8(sink.data)) return std::unexpected(TransportFailure{false, "answer is not valid UTF-8"});
  return HttpAnswer{static_cast<std::uint16_t>(status), std::move(sink.data)};
}

namespace {

struct Capped {
  std::string data;
  std::size_t max = 0;
  bool cut = false;
};

size_t on_capped(char* ptr, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Capped*>(user);
  const size_t len = size * n;
  // With max 10, 8 bytes held and a chunk of 5, 2 bytes are kept and cut is set. The size never
  // exceeds max, so the subtraction cannot wrap.
  if (sink->data.size() + len > sink->max) {
    sink->data.append(ptr, sink->max - sink->data.size());
    sink->cut = true;
    return 0;  // stops reading: the status is all that counts
  }
  sink->data.append(ptr, len);
  return len;
}

// The address the connection must go to, in socket form.
struct Pin {
  // Tells which of v4 and v6 holds the address.
  int family = AF_UNSPEC;
  in_addr v4{};
  in6_addr v6{};
};

// The last guard: a socket is opened only towards the pinned address, whatever curl made of the URL.
curl_socket_t open_pinned(void* user, curlsocktype purpose, curl_sockaddr* a) {
  const auto* pin = static_cast<const Pin*>(user);
  bool ok = purpose == CURLSOCKTYPE_IPCXN && a->family == pin->family;
  if (ok && a->family == AF_INET) {
    ok = a->addrlen >= sizeof(sockaddr_in) &&
         reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr.s_addr == pin->v4.s_addr;
  } else if (ok) {
    ok = a->addrlen >= sizeof(sockaddr_in6) &&
         std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr, &pin->v6, sizeof(in6_addr)) == 0;
  }
  // curl reports a refused socket as CURLE_COULDNT_CONNECT, which never_left counts as unsent.
  if (!ok) return CURL_SOCKET_BAD;
  return socket(a->family, a->socktype, a->protocol);
}

struct UrlParts {
  std::string host;
  std::string port;
};

std::optional<UrlParts> url_parts(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<UrlParts> out;
  char* host = nullptr;
  char* port = nullptr;
  // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, as the resolve entry
  // needs one.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = UrlParts{text::lower(host), port};
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

}  // namespace

std::optional<std::string> url_host(const std::string& url) {
  global_init();
  auto p = url_parts(url);
  if (!p || p->host.empty()) return std::nullopt;
  return p->host;
}

// Posts over https to the given address, while the URL's host still serves for the Host header and
// certificate check. An answer beyond max_answer is shortened, not treated as a failure.
HttpResult post_pinned(const std::string& url, const std::string& address, const Body& body,
                       std::chrono::milliseconds limit, std::size_t max_answer) {
  global_init();
  Pin pin;
  if (inet_pton(AF_INET, address.c_str(), &pin.v4) == 1) pin.family = AF_INET;
  else if (inet_pton(AF_INET6, address.c_str(), &pin.v6) == 1) pin.family = AF_INET6;
  else return std::unexpected(TransportFailure{true, "not a numeric address"});
  auto parts = url_parts(url);
  if (!parts || parts->host.empty()) return std::unexpected(TransportFailure{true, "unreadable URL"});
  // The host as curl matches it against the resolve list: bracketed when it is an IPv6 literal.
  const std::string pinned_to = pin.family == AF_INET6 ? "[" + address + "]" : address;
  // For example, host "example.com" on the default port pinned to ::1 gives
  // "example.com:443:[::1]", which spares curl the DNS lookup.
  const std::string resolve_entry = parts->host + ":" + parts->port + ":" + pinned_to;

  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(TransportFailure{true, "cannot create an HTTP handle"});
  Capped sink;
  sink.max = max_answer;
  curl_slist* headers = nullptr;
  const std::string type = "Content-Type: " + body.content_type;
  headers = curl_slist_append(headers, type.c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_slist* resolve = curl_slist_append(nullptr, resolve_entry.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // An empty string turns off proxies from the environment too; with one, the socket would head
  // for the proxy and open_pinned would refuse it.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_pinned);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &pin);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // curl takes 0 as no time limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_capped);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.bytes.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.bytes.data());
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Read even after an error, because a cut answer ends in a write error yet has a valid status.
  // It must precede the cleanup of the handle.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  if (rc != CURLE_OK && !(sink.cut && status != 0)) return std::unexpected(TransportFailure{never_left(rc), curl_easy_strerror(rc)});
  // A cut can split a multi-byte character, so the text is repaired here, where send rejects
  // invalid UTF-8.
  return HttpAnswer{static_cast<std::uint16_t>(status), text::to_valid_utf8(sink.data)};
}

namespace {
void encode_into(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // The unsigned type keeps bytes from 0x80 up from giving a negative index into hex. "a b/"
  // becomes "a+b%2F".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}
}  // namespace

// A pair without a value is skipped, while an empty value stays: a="1", b unset, c="" gives
// "a=1&c=". No leading "?" is added.
std::string query(const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!v) continue;
    if (!out.empty()) out += '&';
    encode_into(out, k);
    out += '=';
    encode_into(out, *v);
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Wrapping each value in an optional lets query do the work; none is unset, so no pair is
  // dropped.
  std::vector<std::pair<std::string, std::optional<std::string>>> all(pairs.begin(), pairs.end());
  return query(all);
}

}  // namespace vorlane::http
