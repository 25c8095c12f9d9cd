/*
 * Turns query text into ranked hits with marked fragments. The parsed query is ranked as bare
 * candidates first, and threads and fragments are then loaded in rank order until the limit is
 * met. When that pass finds almost nothing, words the index does not know are replaced and the
 * ranking runs again, its new threads following the first ones. The SQL functions have to be
 * registered on the connection before candidates are fetched and ranked.
 */
#include "search/search.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "base/text.h"
#include "mime/text.h"
#include "search/candidates.h"
#include "search/highlight.h"
#include "search/ranking.h"
#include "search/typo.h"
#include "store/pack.h"
#include "store/threads.h"

namespace vorlane::search {
namespace {

using query::Compiled;
using query::Query;

// U8_NEXT moves i past each character and yields a negative value for malformed bytes, which are
// skipped rather than tested.
bool has_numeric(std::string_view w) {
  const auto* p = reinterpret_cast<const uint8_t*>(w.data());
  for (int32_t i = 0, n = static_cast<int32_t>(w.size()); i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && text::is_numeric(static_cast<char32_t>(c))) return true;
  }
  return false;
}

// Counts the bytes that do not continue a UTF-8 sequence: "né" is three bytes, 6E C3 A9, and A9 is
// left out, giving 2.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A match the message was found by outside body_text (the lines only its HTML alternative has), marked in
// the text of the HTML body the reading pane shows; none when that body lacks it too (an invitation, an
// attached message), so that nothing is marked that the reader cannot see.
Result<std::optional<std::string>> shown_body_window(store::Conn& conn, std::int64_t message_id,
                                                     const std::vector<query::Term>& terms) {
  std::optional<std::string> html;
  VL_CHECK(conn.each("SELECT search_text, body_html FROM messages WHERE id = ?1 AND search_text != ''",
                     [&](const store::Row& r) {
                       // The HTML is rendered only when the words are where it can have them.
                       if (highlight::window(r.text(0), terms)) html = store::unpack_html(r, 1);
                     },
                     message_id));
  // Still empty when the message is gone, has no search_text, or has no match in it.
  if (!html) return std::optional<std::string>{};
  return highlight::window(mime::html_to_text(*html), terms);
}

}  // namespace

// The fragment comes from the body, else the subject, else the HTML body, else the snippet. The
// HTML step costs an extra query and a rendering, so it runs only after the two cheap ones fail.
Result<std::optional<SearchHit>> hit(store::Conn& conn, std::int64_t thread_id, std::int64_t message_id,
                                     const std::vector<query::Term>& terms, double score) {
  auto row = store::get_thread_row(conn, thread_id);
  if (!row) {
    // A thread deleted since it was ranked is no error for the search: the caller skips it. Other
    // failures are passed on.
    if (row.error().kind() == Error::Kind::NotFound) return std::optional<SearchHit>{};
    return fail(std::move(row).error());
  }
  // Without words to mark (a thread like another) the snippet is shown: the body is not read.
  auto msg = VL_TRY((conn.query_opt<std::string, std::string, std::string>(
      terms.empty() ? "SELECT subject, '', snippet FROM messages WHERE id = ?1"
                    : "SELECT subject, body_text, snippet FROM messages WHERE id = ?1",
      message_id)));
  if (!msg) return std::optional<SearchHit>{};
  const auto& [subject, body, snippet] = *msg;
  SearchHit h;
  h.thread = std::move(*row);
  h.message_id = message_id;
  h.score = score;
  if (auto w = highlight::window(body, terms)) {
    h.highlight = std::move(*w);
  } else if (auto s = highlight::window(subject, terms)) {
    h.highlight = std::move(*s);
  } else if (auto shown = terms.empty() ? std::nullopt : VL_TRY(shown_body_window(conn, message_id, terms))) {
    h.highlight = std::move(*shown);
  } else {
    h.highlight = highlight::mark(snippet, terms, false, false);
  }
  return std::optional<SearchHit>{std::move(h)};
}

// Registering again here is cheap, since it happens once per connection, and lets callers come
// straight to this function.
Result<std::vector<Cand>> keyword_ranked(store::Conn& conn, const Query& q) {
  if (q.empty()) return std::vector<Cand>{};
  VL_CHECK(register_functions(conn));
  const Compiled c = VL_TRY(compile(conn, q));
  auto cands = VL_TRY(candidates(conn, c, kCandidates, std::nullopt));
  VL_CHECK(rank(conn, q, c, cands));
  return cands;
}

Result<std::vector<SearchHit>> keyword_hits(store::Conn& conn, const Query& q, std::uint32_t limit) {
  std::vector<SearchHit> hits;
  const auto cands = VL_TRY(keyword_ranked(conn, q));
  const auto terms = q.highlight_terms();
  // The limit counts hits actually loaded, not candidates tried, so one that has vanished is made
  // up for by the next in rank.
  for (const auto& cand : cands) {
    if (hits.size() >= limit) break;
    if (auto h = VL_TRY(hit(conn, cand.thread_id, cand.message_id, terms, cand.score))) hits.push_back(std::move(*h));
  }
  return hits;
}

Result<SearchResults> search(Ctx& ctx, std::string_view query_text, std::optional<std::int64_t> account_id,
                             std::uint32_t limit) {
  auto db = ctx.search();
  return search(*db, query_text, account_id, limit);
}

Result<SearchResults> search(store::Conn& conn, std::string_view query_text, std::optional<std::int64_t> account_id,
                             std::uint32_t limit) {
  const auto t0 = std::chrono::steady_clock::now();
  // A limit of 0 becomes 1, and 1000 becomes 200.
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxHits);
  Query q = query::parse(query_text);
  // Done before the query is copied for correction, so the second pass keeps to the same account.
  apply_account(q, account_id);
  VL_CHECK(register_functions(conn));
  VL_CHECK(typo::ensure_vocab(conn));
  // Held until the function returns, so both passes and the typo lookups between them run under
  // it.
  const auto snap = VL_TRY(snapshot(conn));
  SearchResults out;
  out.query = std::string(query_text);
  out.hits = VL_TRY(keyword_hits(conn, q, limit));
  if (out.hits.size() <= kFirstAttemptFew) {
    // Misspelt words, compared as the index folds them; replaced at their own places in the query.
    Query fixed = q;
    // Each entry pairs a word's begin and end byte offsets in query_text with its replacement.
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> replaced;
    for (auto& t : fixed.texts) {
      if (t.negated || t.field == query::Field::Addresses) continue;
      for (std::size_t i = 0; i < t.words.size(); ++i) {
        const std::string& w = t.words[i];
        // Very short words and those with digits are left as typed; the length is in characters,
        // so a two-letter accented word is not taken for a longer one.
        if (char_count(w) < 3 || has_numeric(w)) continue;
        // Only the last word of a text can be a prefix; those before it must be known as whole
        // words.
        const bool prefix = t.prefix && i + 1 == t.words.size();
        const std::string folded = text::fold(w);
        if (VL_TRY(typo::known(conn, folded, prefix))) continue;
        auto fix = VL_TRY(typo::correct(conn, folded, prefix));
        if (!fix || *fix == folded) continue;
        replaced.emplace_back(t.spans[i], *fix);
        t.words[i] = std::move(*fix);
      }
    }
    // With nothing replaced, the second pass would only repeat the first.
    if (!replaced.empty()) {
      auto again = VL_TRY(keyword_hits(conn, fixed, limit));
      std::unordered_set<std::int64_t> seen;
      for (const auto& h : out.hits) seen.insert(h.thread.id);
      for (auto& h : again) {
        // First-pass hits keep their places even if a corrected one scores higher, as each pass
        // scales its text score to its own best. With a limit of 2 and two hits already found,
        // none is added.
        if (out.hits.size() >= limit) break;
        if (seen.contains(h.thread.id)) continue;
        h.corrected = true;
        out.hits.push_back(std::move(h));
      }
      std::string text(query_text);
      // Replaced from the end backwards, because a new word of another length shifts all that
      // follows. In "helo wrld" the spans are 0-4 and 5-9; putting "hello" in first would move
      // "wrld" to 6-10 and make its span wrong.
      std::ranges::sort(replaced, [](const auto& a, const auto& b) { return a.first.first > b.first.first; });
      for (const auto& [span, word] : replaced) text.replace(span.first, span.second - span.first, word);
      // Set even when the second pass added no new thread; the whole text is lower-cased, not just
      // the replaced words.
      out.corrected_query = text::lower(text);
    }
  }
  out.took_ms = ms_since(t0);
  return out;
}

}  // namespace vorlane::search
