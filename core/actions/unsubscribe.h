#pragma once
// Leaving a mailing list: how its List-Unsubscribe headers are read, which one-click URLs may be posted to,
// the action that queues the request and archives the thread, and the request itself as the outbox
// worker makes it.
//
//   auto u = actions::Unsub::parse("<mailto:leave@list.org>, <https://list.org/u/1>", "List-Unsubscribe=One-Click");
//   // u holds Post{"https://list.org/u/1"}: one-click wins when the Post header offers it
//   auto token = VL_TRY(actions::unsubscribe(ctx, thread_id));   // queued; the worker sends it later
//
// A one-click POST is judged twice: by its text (safe_https) when it is chosen and before it is sent, and
// by the address its host resolves to, which must be a public one; the connection is then made to that
// very address, so a name that changes its answer between the check and the request gains nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "types/json.h"
#include "types/records.h"

namespace vorlane {
class Ctx;
class Provider;
}  // namespace vorlane

namespace vorlane::actions {

// The payload of an outbox row of kind "unsubscribe".
struct Unsub {
  struct Post {
    std::string url;
    bool operator==(const Post&) const = default;
  };
  struct Mailto {
    std::string to, subject, body;
    bool operator==(const Mailto&) const = default;
  };
  std::variant<Post, Mailto> how;

  // The one-click URL when the Post header enables one-click and a candidate passes safe_https; else the
  // first mailto candidate that decodes to exactly one address; else none.
  static std::optional<Unsub> parse(std::string_view list_unsubscribe, std::optional<std::string_view> list_post);
  // {"method":"post","url":...} or {"body":...,"method":"mailto","subject":...,"to":...}.
  OrderedJson to_json() const;
  // Errors: Json when "method" is neither variant, or a field is missing, repeated or not text.
  static Result<Unsub> from_json(const nlohmann::json& v);
  bool operator==(const Unsub&) const = default;
};

// Unsubscribes from the list of the thread's newest message with a List-Unsubscribe header: queues the
// request, records a triage example and archives the thread; undoable for an hour ("Unsubscribed.").
// Errors: NotFound "thread {}"; InvalidInput "this thread has no unsubscribe link", "no one-click or mailto
// unsubscribe; open the link instead"; Db.
Result<UndoToken> unsubscribe(Ctx& ctx, std::int64_t thread_id);

namespace outbox {

// Whether a URL's text may be posted to: https, a host with a dot that is no IP literal in any notation
// (dotted, shortened, hexadecimal or octal), not localhost and not a .local or .localhost name.
bool safe_https(std::string_view url);
// %XX escapes decoded (either letter case); a "%" without two hex digits and "+" stay as they are; the
// result is repaired to valid UTF-8.
std::string percent_decode(std::string_view text);
// Whether the text is exactly one bare address (local part "@" domain, no display name, no list, no white
// space or control characters), the only form an unsubscribe mail may go to.
bool single_address(std::string_view text);

// Whether an address (numeric text, IPv4 or IPv6) is one the open internet routes: not loopback, private,
// link-local, shared (CGNAT), multicast, unspecified, reserved, unique-local or an IPv4 address embedded
// in IPv6 (mapped, compatible or NAT64) that is any of these. Text that is no address is not public.
bool public_address(std::string_view numeric);

// How a one-click request reaches the network; tests replace both parts so nothing leaves the machine.
struct UnsubNet {
  // The addresses the host resolves to, as numeric text.
  std::function<Result<std::vector<std::string>>(const std::string& host)> resolve;
  // One POST of the one-click body to the URL, connected to `address` only, following no redirect;
  // answers the status, or Provider with the transport's error text.
  std::function<Result<int>(const std::string& url, const std::string& host, const std::string& address)> post;

  // The system resolver and the HTTP client's pinned POST, 30 s for the whole request.
  static UnsubNet system();
};

// The host of the URL as the HTTP client reads it (lower case, IPv4 numbers normalised); none when the URL
// cannot be read.
std::optional<std::string> url_host(const std::string& url);

// Sends the request of an "unsubscribe" row. An account stored with the provider kind "mock" (the demo's
// sample mail) has its one-click request answered here: nothing leaves the machine. Errors: Auth while the
// account's provider is not registered (signed out); InvalidInput "refusing to POST to {}",
// "unsubscribe refused: HTTP {}" (4xx but 429; a redirect is success, not followed), "bad unsubscribe address {}";
// Provider "unsubscribe POST: {}" for what may pass (429, 5xx, no connection, time-out); the provider's
// errors for a mail.
Status run_unsubscribe(Ctx& ctx, std::int64_t account_id, const Unsub& unsub, const UnsubNet& net);

}  // namespace outbox
}  // namespace vorlane::actions
