#pragma once
// Marking a query's words in a message's text: the text escaped for HTML, each matching word between
// <mark> and </mark>, cut to a window of about 200 bytes around the first match.
//
//   auto terms = q.highlight_terms();
//   std::optional<std::string> html = highlight::window(body_text, terms);   // none: nothing matches
//
// The output is HTML in which the mark elements are the only markup; every slice lies on character
// boundaries.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/query.h"

namespace vorlane::search::highlight {

inline constexpr std::size_t kWindowBytes = 200;
inline constexpr std::size_t kLeadBytes = 50;

// Byte spans of the words (runs of letters and numbers) of the text.
std::vector<std::pair<std::size_t, std::size_t>> words(std::string_view text);
// Whether the word, lower-cased, equals a term or begins with a prefix term.
bool matches(std::string_view word, const std::vector<query::Term>& terms);
// The same for an ASCII word and one term, its letters lower-cased in place (no copy).
bool ascii_hits(std::string_view word, const query::Term& term);
// Appends the text with & < > " ' escaped and every white-space character written as one space.
void escape(std::string_view text, std::string& out);
// The whole text escaped, with its matching words marked; "…" before and after when asked.
std::string mark(std::string_view text, const std::vector<query::Term>& terms, bool lead, bool trail);
// About 200 bytes from a word boundary up to 50 bytes before the first match, marked; none when no word
// matches.
std::optional<std::string> window(std::string_view text, const std::vector<query::Term>& terms);

}  // namespace vorlane::search::highlight
