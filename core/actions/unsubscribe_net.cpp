// The one-click request's way to the network: the system resolver and a POST pinned to the vetted address.
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <tuple>

#include "actions/changes.h"
#include "actions/unsubscribe.h"
#include "context/ctx.h"
#include "http/http.h"
#include "mime/mime.h"
#include "store/accounts.h"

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
  auto r = http::post_pinned(url, address,
                              http::Body{"application/x-www-form-urlencoded", "List-Unsubscribe=One-Click"},
                              kLimit, kMaxAnswer);
  if (!r) return fail(Error::provider("unsubscribe POST: " + r.error().message));
  return static_cast<int>(r->status);
}

}  // namespace

UnsubNet UnsubNet::system() { return UnsubNet{system_resolve, system_post}; }

std::optional<std::string> url_host(const std::string& url) { return http::url_host(url); }

namespace {

Status post_one_click(Ctx& ctx, std::int64_t account_id, const std::string& url, const UnsubNet& net) {
  auto refuse = [&] { return fail(Error::invalid_input("refusing to POST to " + url)); };
  if (!safe_https(url)) return refuse();
  // The demo's sample newsletters name real-looking hosts: their requests are answered here. Decided by
  // the account as stored, so a demo account whose provider is not (or no longer) registered still never
  // reaches the network.
  std::optional<Account> account;
  {
    auto db = ctx.read();
    account = VL_TRY(store::get_account(*db, account_id));
  }
  if (account && account->provider == "mock") return {};
  // A signed-out account waits for its sign-in like its other rows, rather than posting meanwhile.
  VL_CHECK(ctx.provider(account_id));
  const auto host = url_host(url);
  if (!host) return refuse();
  // The text passed; the address decides: a public name may still resolve to an internal address.
  std::optional<std::string> address;
  for (auto& a : VL_TRY(net.resolve(*host))) {
    if (public_address(a)) {
      address = std::move(a);
      break;
    }
  }
  if (!address) return refuse();
  const int status = VL_TRY(net.post(url, *host, *address));
  // A redirect's target was never vetted, so it is not followed; the list answered, and that is success.
  if (status < 400) return {};
  if (status < 500 && status != 429)
    return fail(Error::invalid_input("unsubscribe refused: HTTP " + std::to_string(status)));
  return fail(Error::provider("unsubscribe POST: HTTP " + std::to_string(status)));
}

Status mail_request(Ctx& ctx, std::int64_t account_id, const Unsub::Mailto& m) {
  if (!single_address(m.to)) return fail(Error::invalid_input("bad unsubscribe address " + m.to));
  std::string email;
  std::optional<std::string> name;
  {
    auto db = ctx.read();
    std::tie(email, name) = VL_TRY((db->query_one<std::string, std::optional<std::string>>(
        "SELECT email, display_name FROM accounts WHERE id = ?1", account_id)));
  }
  mime::Outgoing out;
  out.from_name = std::move(name);
  out.from = email;
  out.to = {EmailAddress{std::nullopt, m.to}};
  out.subject = m.subject;
  out.date_secs = now_ms() / 1000;
  out.message_id = message_id("vl.", email, "x");
  out.text = m.body;
  const auto raw = VL_TRY(mime::build_message(out));
  auto provider = VL_TRY(ctx.provider(account_id));
  VL_CHECK(provider->send_raw(raw, std::nullopt));
  return {};
}

}  // namespace

Status run_unsubscribe(Ctx& ctx, std::int64_t account_id, const Unsub& unsub, const UnsubNet& net) {
  if (const auto* p = std::get_if<Unsub::Post>(&unsub.how)) return post_one_click(ctx, account_id, p->url, net);
  return mail_request(ctx, account_id, std::get<Unsub::Mailto>(unsub.how));
}

}  // namespace vorlane::actions::outbox
