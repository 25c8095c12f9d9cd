/*
 * Runs single HTTP requests over libcurl and builds the query and form strings they carry. send
 * checks the URL with allowed_url, takes a handle from the agent's idle list, resets and
 * configures it, performs the transfer into a local sink and hands the handle back. Handles are
 * shared between calls under a mutex, which keeps their open connections reusable. Transport
 * problems come back as a TransportFailure whose flag tells whether the request surely never went
 * out; an HTTP error status is an ordinary answer.
 */
#include "gmail/http.h"

#include <curl/curl.h>

#include "base/text.h"

namespace vorlane::gmail {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string data;
  bool too_long = false;
};

// Returning fewer bytes than offered makes curl stop with an error, so too_long tells send that
// the size limit was the cause.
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

// Only failures that precede sending count. A timeout is left out, since the server may already
// have acted on the request.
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

HttpAgent::~HttpAgent() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// The caller owns the handle until give; the destructor frees idle handles only. Null when curl
// cannot create one.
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

std::shared_ptr<HttpAgent> http_agent() { return std::make_shared<HttpAgent>(); }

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
                const std::optional<std::string>& bearer, const std::optional<Body>& body) {
  if (!allowed_url(url))
    return std::unexpected(TransportFailure{true, "refused URL: only https, or http to a loopback host"});
  CURL* h = static_cast<CURL*>(agent.take());
  if (!h) return std::unexpected(TransportFailure{true, "cannot create an HTTP handle"});
  // A pooled handle still points at the sink and body of an earlier send, which are gone; the
  // reset drops those options but keeps live connections.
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
  // An empty Expect header stops curl from waiting for a 100 Continue before it sends a larger
  // body.
  headers = curl_slist_append(headers, "Expect:");
  const std::string m(method);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 120'000L);
  // Redirects are not followed, so a 3xx is returned as the answer and no URL unchecked by
  // allowed_url is requested.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (body || m == "POST" || m == "PUT") {
      // The size is given explicitly because the bytes may contain NUL; curl does not copy them,
      // so body must outlive the transfer.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->bytes.size() : 0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->bytes.data() : "");
    }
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
// "a b/~" becomes "a+b%2F%7E". The unsigned char keeps c >> 4 within 0 to 15 for bytes above 127.
void encode_into(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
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

std::string query(const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // None drops the pair, while an empty string stays as "k=".
    if (!v) continue;
    if (!out.empty()) out += '&';
    encode_into(out, k);
    out += '=';
    encode_into(out, *v);
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<std::string, std::optional<std::string>>> all(pairs.begin(), pairs.end());
  return query(all);
}

}  // namespace vorlane::gmail
