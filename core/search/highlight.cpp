/*
 * Turns plain message text into HTML with the query's words marked. window finds the first
 * matching word, cuts a slice around it and hands the slice to mark, which splits it into words
 * again, tests each with matches and passes all text through escape. Offsets are in bytes, so cuts
 * are moved back to the start of a UTF-8 character. Terms must arrive lower-cased, since matches
 * lowers only the text's word.
 */
#include "search/highlight.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "base/text.h"

namespace vorlane::search::highlight {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// An i equal to s.size() comes back unchanged, so the end of the text is a valid cut.
std::size_t char_start(std::string_view s, std::size_t i) {
  while (i > 0 && i < s.size() && continuation(s[i])) --i;
  return i;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> words(std::string_view text) { return text::word_spans(text); }

bool ascii_hits(std::string_view w, const query::Term& t) {
  return t.prefix ? text::ascii_istarts_with(w, t.word) : text::ascii_iequal(w, t.word);
}

bool matches(std::string_view word, const std::vector<query::Term>& terms) {
  if (terms.empty()) return false;
  if (text::is_ascii(word)) return std::ranges::any_of(terms, [&](const query::Term& t) { return ascii_hits(word, t); });
  const std::string w = text::lower(word);
  for (const auto& t : terms) {
    if (w == t.word) return true;
    if (t.prefix && w.size() >= t.word.size() && w.compare(0, t.word.size(), t.word) == 0) return true;
  }
  return false;
}

void escape(std::string_view text, std::string& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    const int32_t at = i;
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        // Replaces one for one: a run of three tabs becomes three spaces.
        default: out += u_isUWhiteSpace(b) ? ' ' : static_cast<char>(b);
      }
      continue;
    }
    UChar32 c;
    // Moves i past the whole character; c is negative for ill-formed bytes, which the test below
    // keeps out of the white-space lookup.
    U8_NEXT(p, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      out += ' ';
    } else {
      out.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
    }
  }
}

std::string mark(std::string_view text, const std::vector<query::Term>& terms, bool lead, bool trail) {
  std::string out;
  out.reserve(text.size() + 32);
  if (lead) out += kEllipsis;
  // End of the last marked word. Unmatched words stay pending until the next match or the final
  // escape, so each byte is written once.
  std::size_t done = 0;
  for (const auto& [b, e] : words(text)) {
    if (!matches(text.substr(b, e - b), terms)) continue;
    escape(text.substr(done, b - done), out);
    out += "<mark>";
    escape(text.substr(b, e - b), out);
    out += "</mark>";
    done = e;
  }
  escape(text.substr(done), out);
  if (trail) out += kEllipsis;
  return out;
}

std::optional<std::string> window(std::string_view text, const std::vector<query::Term>& terms) {
  if (terms.empty()) return std::nullopt;
  std::optional<std::size_t> first;
  text::each_word_span(text, [&](std::size_t b, std::size_t e, bool) {
    if (matches(text.substr(b, e - b), terms)) first = b;
    return !first;
  });
  if (!first) return std::nullopt;
  const std::size_t s = *first;
  // A match at byte 120 gives 70; one at byte 30 gives 0, and then no leading ellipsis.
  std::size_t start = char_start(text, s > kLeadBytes ? s - kLeadBytes : 0);
  // The search stops at s, so start never passes the match; with no white space before it, start
  // stays where it was.
  if (start > 0 && start < s) {
    // Begin at a word boundary: just after the first white space before the match.
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    for (auto i = static_cast<int32_t>(start); i < static_cast<int32_t>(s);) {
      UChar32 c;
      U8_NEXT(p, i, static_cast<int32_t>(s), c);
      if (c >= 0 && u_isUWhiteSpace(c)) {
        start = static_cast<std::size_t>(i);
        break;
      }
    }
  }
  // Counted from the adjusted start: 74 gives 274, or the text's end if that is nearer.
  std::size_t end = std::min(text.size(), start + kWindowBytes);
  end = char_start(text, end);
  return mark(text.substr(start, end - start), terms, start > 0, end < text.size());
}

}  // namespace vorlane::search::highlight
