// The pure half of unsubscribing: reading the headers, judging URLs, addresses and host addresses.
#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "actions/unsubscribe.h"
#include "base/text.h"

namespace vorlane::actions {
namespace {

// Works on ASCII alone and ignores the locale, so the bytes of a UTF-8 character pass through
// unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// A fixed set with no locale: a negative char from a UTF-8 byte matches none of these and is kept
// by trim.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and lives no longer than it; text of blanks alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Answers -1 for a character that is no hex digit. ipv4_number uses it for decimal and octal as
// well, by comparing the digit with its base.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One part of an IPv4 address in the forms resolvers accept: decimal, 0x hexadecimal or 0-led octal.
std::optional<std::uint64_t> ipv4_number(std::string_view p) {
  // An empty part is no number, which is how "1..2" and an empty host fail to be literals.
  if (p.empty()) return std::nullopt;
  unsigned base = 10;
  // The size test leaves a lone "0" to the decimal reading; "0x7f" becomes base 16 with "7f" left
  // to read.
  if (p.size() > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
    if (p.empty()) return 0;  // "0x" alone reads as zero
  } else if (p.size() > 1 && p[0] == '0') {
    // "0177" is read as 177 in base 8, which is 127.
    base = 8;
    p.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : p) {
    const int d = hex_value(c);
    // A digit outside the base spoils the whole part: "08" is not octal and "1a" is not decimal.
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    v = v * base + static_cast<unsigned>(d);
    // Checked after each digit, so v is at most 32 bits wide before the next multiplication and
    // the 64-bit sum cannot wrap, however long the part is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return v;
}

// Whether the host is an IPv4 address in any notation a resolver would take as one ("127.1", "0x7f.0.0.1",
// "2130706433", "0177.0.0.1"); a trailing dot is allowed, as resolvers allow it.
bool ipv4_literal(std::string_view host) {
  // Just one dot is dropped; a second one leaves an empty last part, which ipv4_number refuses.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // At least one part is pushed, even for an empty host, so the width computed below never starts
  // from zero parts.
  for (;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 4) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto v = ipv4_number(parts[i]);
    if (!v) return false;
    // The last part fills all the bytes the others leave. In "127.1" there are two parts, so the
    // last may take 8 * (5 - 2) = 24 bits; a single number such as "2130706433" may take 32.
    const unsigned bits = i + 1 == parts.size() ? 8 * (5 - static_cast<unsigned>(parts.size())) : 8;
    // A part too big for its bytes makes the host no literal: 256 >> 8 is 1, so "256.1" is
    // refused. The 32-bit case needs no test, since ipv4_number already stops there.
    if (bits < 32 && *v >> bits) return false;
  }
  return true;
}

bool ipv6_literal(const std::string& host) {
  in6_addr a{};
  return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

// Takes the address in host byte order, with the first octet in the top byte; public_address
// converts before calling.
bool public_v4(std::uint32_t a) {
  struct Net {
    std::uint32_t base;
    int bits;
  };
  static constexpr Net kInternal[] = {
      {0x00000000, 8},   // "this network", the unspecified address among them
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space (carrier-grade NAT)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast among them
  };
  for (const auto& n : kInternal) {
    const std::uint32_t mask = n.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - n.bits);
    if ((a & mask) == n.base) return false;
  }
  return true;
}

// Reads four bytes in network order. The casts come before the shifts, as a first byte of 0x80 or
// more shifted by 24 would overflow a signed int.
std::uint32_t v4_at(const unsigned char* b) {
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

bool atext(unsigned char c) {
  if (c >= 0x80) return true;  // internationalised addresses
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of the set, so a NUL character must be ruled out
  // separately. Spaces, commas, angle brackets, quotes and line breaks are not in the set.
  return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != 0;
}

// A dot-atom: atoms of atext joined by single dots.
bool dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      // Only doubled dots need a test here; leading and trailing ones were refused above.
      if (prev == '.') return false;
    } else if (!atext(static_cast<unsigned char>(c))) {
      return false;
    }
    prev = c;
  }
  return true;
}

}  // namespace

namespace outbox {

// Judges the text of the URL without resolving anything; post_one_click checks the resolved
// address afterwards. The scheme must be in lower case, and a host that is a numeric address is
// refused even when that address is public.
bool safe_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view authority = url.substr(kScheme.size());
  // The authority ends at the first slash, question mark or hash; when there is none,
  // find_first_of gives npos and the whole rest is kept.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A bracket marks an IPv6 host, whose colons would confuse the cut at the port below.
  if (authority.find('[') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  host = host.substr(0, host.find(':'));
  if (host.empty()) return false;
  const std::string h = ascii_lower(host);
  if (ipv4_literal(h) || ipv6_literal(h)) return false;
  if (h == "localhost" || h.ends_with(".localhost") || h.ends_with(".local")) return false;
  // A name of one label, such as "intranet", is refused too, because it would be looked up in the
  // local network's own domain.
  return h.find('.') != std::string::npos;
}

// A "%" without two hex digits after it is copied as it stands, and "+" stays a plus rather than
// becoming a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound makes sure both digits exist: "%41" has size 3 and passes at i = 0, while "%4" at
    // the end is kept as text.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  // Escapes such as "%FF" can produce bytes that are not UTF-8, so the repair has to come after
  // decoding.
  return text::to_valid_utf8(out);
}

// Exactly one "@" with a dot-atom on each side. Display names, quoted local parts, lists and line
// breaks all fail; a domain without a dot is accepted.
bool single_address(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return false;
  return dot_atom(text.substr(0, at)) && dot_atom(text.substr(at + 1));
}

// Expects a numeric address such as system_resolve produces; text that neither parser accepts
// counts as not public.
bool public_address(std::string_view numeric) {
  const std::string s(numeric);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return public_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  const unsigned char* b = v6.s6_addr;
  static constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr std::array<unsigned char, 12> kCompatible = {};
  static constexpr std::array<unsigned char, 12> kNat64 = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const auto& prefix : {kMapped, kCompatible, kNat64}) {
    // ::/96 holds the unspecified and loopback addresses too: as IPv4 they fall in 0.0.0.0/8.
    if (std::memcmp(b, prefix.data(), prefix.size()) == 0) return public_v4(v4_at(b + 12));
  }
  // Prefixes that carry or translate to an IPv4 address the check above never sees: the local NAT64
  // prefix 64:ff9b:1::/48, 6to4 2002::/16, Teredo 2001::/32 and the translated ::ffff:0:0/96.
  static constexpr std::array<unsigned char, 10> kTranslated = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (b[0] == 0 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0 && b[5] == 1) return false;
  if (b[0] == 0x20 && b[1] == 0x02) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return false;
  // Here the 0xFFFF sits in bytes 8 and 9 with zeros in 10 and 11, two bytes earlier than in the
  // mapped form.
  if (std::memcmp(b, kTranslated.data(), kTranslated.size()) == 0 && b[10] == 0 && b[11] == 0) return false;
  if (b[0] == 0xFF) return false;                          // multicast
  // Dropping the lowest bit lets one comparison cover both 0xFC and 0xFD, the whole of fc00::/7.
  if ((b[0] & 0xFE) == 0xFC) return false;                 // unique-local
  // The top two bits of the second byte complete the /10, so fe80 through febf match.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // site-local (deprecated, still internal)
  return true;
}

}  // namespace outbox

// A one-click POST wins over mail, but only when list_post announces it and a candidate passes
// safe_https; otherwise the first mailto candidate is taken. Nothing usable gives nullopt.
std::optional<Unsub> Unsub::parse(std::string_view list_unsubscribe, std::optional<std::string_view> list_post) {
  std::vector<std::string_view> candidates;
  std::size_t pos = list_unsubscribe.find('<');
  while (pos != std::string_view::npos) {
    const std::size_t next = list_unsubscribe.find('<', pos + 1);
    std::string_view part = list_unsubscribe.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
    if (const auto close = part.find('>'); close != std::string_view::npos) candidates.push_back(trim(part.substr(0, close)));
    pos = next;
  }
  if (list_post) {
    std::string p;
    // Spaces and letter case are dropped first, so "List-Unsubscribe = One-Click" matches as well.
    for (char c : *list_post) {
      if (c != ' ') p += ascii_lower(c);
    }
    if (p.find("list-unsubscribe=one-click") != std::string::npos) {
      for (auto c : candidates) {
        if (outbox::safe_https(c)) return Unsub{Post{std::string(c)}};
      }
    }
  }
  // The first mailto candidate settles the result: if its address is bad, the answer is nullopt
  // and later ones are not tried.
  for (auto c : candidates) {
    if (c.size() < 7 || ascii_lower(c.substr(0, 7)) != "mailto:") continue;
    std::string_view rest = c.substr(7);
    const auto q = rest.find('?');
    const std::string_view address = rest.substr(0, q);
    // Subject and body fall back to "unsubscribe" when the query does not set them.
    Mailto m{outbox::percent_decode(address), "unsubscribe", "unsubscribe"};
    if (q != std::string_view::npos) {
      std::string_view query = rest.substr(q + 1);
      // The query is split before it is decoded, so an encoded "%26" stays inside its value. A
      // repeated key keeps the last value; pieces without "=" and other keys are ignored.
      for (;;) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
          const std::string key = ascii_lower(piece.substr(0, eq));
          if (key == "subject") m.subject = outbox::percent_decode(piece.substr(eq + 1));
          if (key == "body") m.body = outbox::percent_decode(piece.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
      }
    }
    // A decoded list ("a@x,b@y") or an address carrying line breaks would send the request, or headers of
    // its own, where the list never asked: only one bare address is taken.
    if (!outbox::single_address(m.to)) return std::nullopt;
    return Unsub{std::move(m)};
  }
  return std::nullopt;
}

// The counterpart of from_json, which reads these same keys. They are inserted in alphabetical
// order for both methods.
OrderedJson Unsub::to_json() const {
  OrderedJson out = OrderedJson::object();
  if (const auto* p = std::get_if<Post>(&how)) {
    out["method"] = "post";
    out["url"] = p->url;
    return out;
  }
  const auto& m = std::get<Mailto>(how);
  out["body"] = m.body;
  out["method"] = "mailto";
  out["subject"] = m.subject;
  out["to"] = m.to;
  return out;
}

// Checks only shape and types. The URL or address is judged again when the request runs, in
// post_one_click or mail_request, so stored text is not taken on its word.
Result<Unsub> Unsub::from_json(const nlohmann::json& v) {
  if (!v.is_object()) return fail(Error::json("unsubscribe payload is not an object"));
  auto text = [&](const char* key) -> Result<std::string> {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return fail(Error::json(std::string("unsubscribe payload needs text \"") + key + "\""));
    return it->get<std::string>();
  };
  const std::string method = VL_TRY(text("method"));
  if (method == "post") return Unsub{Post{VL_TRY(text("url"))}};
  // All three texts are required here: the defaults of parse were already written out by to_json.
  if (method == "mailto") return Unsub{Mailto{VL_TRY(text("to")), VL_TRY(text("subject")), VL_TRY(text("body"))}};
  return fail(Error::json("unknown unsubscribe method " + method));
}

}  // namespace vorlane::actions
