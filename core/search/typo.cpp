#include "search/typo.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "sqlite3.h"

namespace vorlane::search::typo {
namespace {

constexpr std::string_view kTop = "\xF4\x8F\xBF\xBF";  // U+10FFFF: every term with the prefix sorts below
constexpr std::size_t kFewTerms = 16;

std::u32string chars(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  for (int32_t i = 0, n = static_cast<int32_t>(s.size()); i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(static_cast<char32_t>(c < 0 ? 0xFFFD : c));
  }
  return out;
}

std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    uint8_t buf[4];
    int32_t n = 0;
    UBool err = false;
    U8_APPEND(buf, n, 4, static_cast<UChar32>(c), err);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Status ensure_vocab(store::Conn& conn) {
  // Made outside a transaction, the tables stay for the connection's life: marked, they are not asked for again.
  static constexpr char kMark[] = "vl_vocab";
  if (sqlite3_get_clientdata(conn.raw(), kMark)) return {};
  VL_CHECK(conn.exec_script(
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.messages_fts_vocab USING fts5vocab(main, messages_fts, row);"
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.messages_fts_terms USING fts5vocab(main, messages_fts, instance)"));
  if (!conn.in_transaction()) sqlite3_set_clientdata(conn.raw(), kMark, const_cast<char*>(kMark), nullptr);
  return {};
}

Result<std::optional<std::vector<std::string>>> terms_with_prefix(store::Conn& conn, std::string_view prefix,
                                                                  std::size_t most) {
  VL_CHECK(ensure_vocab(conn));
  // One seek per term: the row table would count every message of every term on the way, and the instance
  // table yields a term's first occurrence and stops. A term followed by NUL is the least string above it.
  auto st = VL_TRY(conn.prepare("SELECT term FROM temp.messages_fts_terms WHERE term >= ?1 LIMIT 1"));
  std::vector<std::string> out;
  std::string from(prefix);
  while (true) {
    st.bind_all(std::string_view(from));
    if (!VL_TRY(st.step())) break;
    const std::string_view term = st.row().text_view(0);
    if (!term.starts_with(prefix)) break;
    if (out.size() == most) return std::optional<std::vector<std::string>>{};
    out.emplace_back(term);
    from = out.back();
    from += '\0';
  }
  return std::optional<std::vector<std::string>>{std::move(out)};
}

std::size_t osa(std::u32string_view a, std::u32string_view b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::size_t> d((n + 1) * (m + 1));
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * (m + 1) + j]; };
  for (std::size_t i = 0; i <= n; ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= m; ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t v = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) v = std::min(v, at(i - 2, j - 2) + 1);
      at(i, j) = v;
    }
  }
  return at(n, m);
}

Result<bool> known(store::Conn& conn, std::string_view word, bool prefix) {
  VL_CHECK(ensure_vocab(conn));
  // The instance table stops at a term's first occurrence; the row table would count its messages first.
  if (prefix) {
    const std::string top = std::string(word) + std::string(kTop);
    auto r = VL_TRY(conn.query_opt<std::int64_t>(
        "SELECT 1 FROM temp.messages_fts_terms WHERE term >= ?1 AND term < ?2 LIMIT 1", word, top));
    return r.has_value();
  }
  auto r = VL_TRY(conn.query_opt<std::int64_t>("SELECT 1 FROM temp.messages_fts_terms WHERE term = ?1 LIMIT 1", word));
  return r.has_value();
}

Result<std::optional<std::string>> correct(store::Conn& conn, std::string_view word, bool prefix) {
  const std::u32string w = chars(word);
  const std::size_t n = w.size();
  if (n < 3) return std::optional<std::string>{};
  const std::size_t bound = n <= 4 ? 1 : 2;
  VL_CHECK(ensure_vocab(conn));
  std::vector<std::u32string> scans;
  for (std::u32string p : {std::u32string{w[0], w[1]}, std::u32string{w[1], w[0]}, std::u32string{w[0], w[2]}})
    if (scans.empty() || scans.back() != p) scans.push_back(std::move(p));

  std::optional<std::string> best;
  std::size_t best_d = 0;
  std::optional<std::int64_t> best_doc;  // read when a tie needs it
  auto doc_of = [&](const std::string& term) -> Result<std::int64_t> {
    return VL_TRY(conn.query_opt<std::int64_t>("SELECT doc FROM temp.messages_fts_vocab WHERE term = ?1", term))
        .value_or(0);
  };
  // doc: the term's number of messages when already known.
  auto consider = [&](std::string_view text, std::optional<std::int64_t> doc) -> Status {
    const std::u32string term = chars(text);
    std::size_t d;
    if (!prefix) {
      const std::size_t len = term.size();
      if ((len > n ? len - n : n - len) > bound) return {};
      d = osa(w, term);
    } else {
      d = SIZE_MAX;
      for (std::size_t k = n - 1; k <= n + 1; ++k)
        d = std::min(d, osa(w, std::u32string_view(term).substr(0, std::min(k, term.size()))));
    }
    if (d < 1 || d > bound) return {};
    if (best && d == best_d) {
      if (!doc) doc = VL_TRY(doc_of(std::string(text)));
      if (!best_doc) best_doc = VL_TRY(doc_of(*best));
      if (*doc <= *best_doc) return {};
    } else if (best && d > best_d) {
      return {};
    }
    best = std::string(text);
    best_d = d;
    best_doc = doc;
    return {};
  };
  for (const auto& p : scans) {
    const std::string lo = utf8(p);
    // A range of few terms is listed one seek each; a crowded one is read from the row table, which counts
    // every message of every term on the way.
    if (const auto few = VL_TRY(terms_with_prefix(conn, lo, kFewTerms))) {
      for (const auto& term : *few) VL_CHECK(consider(term, std::nullopt));
      continue;
    }
    const std::string hi = lo + std::string(kTop);
    auto st = VL_TRY(
        conn.prepare("SELECT term, doc FROM temp.messages_fts_vocab WHERE term >= ?1 AND term < ?2 LIMIT 5000"));
    st.bind_all(lo, hi);
    while (VL_TRY(st.step())) VL_CHECK(consider(st.row().text_view(0), st.row().i64(1)));
  }
  return best;
}

}  // namespace vorlane::search::typo
