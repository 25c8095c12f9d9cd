// The one-click request's way to the network: the system resolver and a POST pinned to the vetted address.
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>

#include "actions/unsubscribe.h"
#include "gmail/http.h"

namespace vorlane::actions::outbox {
namespace {

constexpr std::chrono::seconds kLimit{30};
// The answer is never read beyond its status; a little of it is kept for nothing but a clean end.
constexpr std::size_t kMaxAnswer = 65'536;

Result<std::vector<std::string>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0)
    return fail(Error::provider("unsubscribe POST: cannot resolve " + host + ": " + gai_strerror(rc)));
  std::vector<std::string> out;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) out.emplace_back(text);
  }
  freeaddrinfo(list);
  return out;
}

Result<int> system_post(const std::string& url, const std::string& /*host*/, const std::string& address) {
  auto r = gmail::post_pinned(url, address,
                              gmail::Body{"application/x-www-form-urlencoded", "List-Unsubscribe=One-Click"},
                              kLimit, kMaxAnswer);
  if (!r) return fail(Error::provider("unsubscribe POST: " + r.error().message));
  return static_cast<int>(r->status);
}

}  // namespace

UnsubNet UnsubNet::system() { return UnsubNet{system_resolve, system_post}; }

std::optional<std::string> url_host(const std::string& url) { return gmail::url_host(url); }

}  // namespace vorlane::actions::outbox
