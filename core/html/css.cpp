// Deciding whether a URL or a piece of CSS can reach the network.
#include <algorithm>
#include <array>

#include "html/html.h"

namespace vorlane::html {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Upper case is left out because is_local_css lowers its text first.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s, bool (*drop)(char)) {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

// Functions that compute values and never fetch anything.
constexpr std::array<std::string_view, 28> kLocalFunctions = {
    "rgb", "rgba", "hsl", "hsla", "calc", "min", "max", "clamp", "var", "linear-gradient",
    "radial-gradient", "repeating-linear-gradient", "repeating-radial-gradient", "not", "is", "where",
    "nth-child", "nth-last-child", "nth-of-type", "nth-last-of-type", "lang", "dir", "translate",
    "translatex", "translatey", "rotate", "scale", "attr"};

}  // namespace

// Errs towards refusing: a function has to be on the list to pass, so an unfamiliar one such as
// "image-set(" makes the piece remote.
bool is_local_css(std::string_view piece) {
  const std::string s = lowered(piece);
  // Escapes and comments can disguise a name, as in "u\72l(", which CSS reads as "url(". Such
  // pieces are refused whole, not decoded.
  if (s.find('\\') != std::string::npos || s.find("/*") != std::string::npos ||
      s.find("@import") != std::string::npos)
    return false;
  for (std::size_t open = s.find('('); open != std::string::npos; open = s.find('(', open + 1)) {
    std::size_t start = open;
    while (start > 0 && is_name_char(s[start - 1])) --start;
    const std::string_view name(s.data() + start, open - start);
    // A bare parenthesis, as in "@media (min-width: 1px)", calls no function.
    if (name.empty()) continue;
    if (name == "url") {
      std::size_t close = s.find(')', open + 1);
      // strip_remote_css cuts at every ';', so "url(data:image/png;base64,AA)" arrives as
      // "url(data:image/png" and "base64,AA)". The first has no ')' but still shows its scheme;
      // the second has no '(' and passes.
      if (close == std::string::npos) close = s.size();
      std::string_view arg(s.data() + open + 1, close - open - 1);
      // Trimmed on both sides of the quotes, so that url( " cid:x " ) is recognised by its scheme.
      arg = trim(arg, is_css_space);
      arg = trim(arg, [](char c) { return c == '"' || c == '\''; });
      arg = trim(arg, is_css_space);
      if (!arg.starts_with("cid:") && !arg.starts_with("data:")) return false;
      continue;
    }
    if (std::find(kLocalFunctions.begin(), kLocalFunctions.end(), name) == kLocalFunctions.end())
      return false;
  }
  return true;
}

CleanedCss strip_remote_css(std::string_view css) {
  CleanedCss out;
  out.css.reserve(css.size());
  std::size_t begin = 0;
  while (true) {
    const std::size_t cut = css.find_first_of(";{}", begin);
    const std::size_t end = cut == std::string_view::npos ? css.size() : cut;
    const std::string_view piece = css.substr(begin, end - begin);
    if (is_local_css(piece))
      out.css.append(piece);
    else
      out.removed = true;
    if (cut == std::string_view::npos) break;
    out.css.push_back(css[cut]);
    begin = cut + 1;
  }
  return out;
}

bool is_local_url(std::string_view attribute, std::string_view value) {
  std::string v;
  v.reserve(value.size());
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) continue;  // white space and controls, which URL parsers skip
    v.push_back(lower(c));
  }
  // A srcset lists several candidates, so a prefix test would vouch for the first alone; the whole
  // value may hold no scheme and no "//".
  if (attribute == "srcset")
    return v.find(':') == std::string::npos && v.find("//") == std::string::npos &&
           v.find('\\') == std::string::npos;
  if (v.starts_with("cid:") || v.starts_with("data:")) return true;
  if (v.find(':') != std::string::npos || v.starts_with("//")) return false;
  // Browsers read '\' as '/' in web addresses, so "\\host/x" would leave for another host. What
  // remains is relative, such as "img/a.png".
  return v.find('\\') == std::string::npos;
}

}  // namespace vorlane::html
