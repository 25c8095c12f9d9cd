#include "search/ranking.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "base/text.h"
#include "search/highlight.h"

namespace vorlane::search {
namespace {

constexpr double kWeights[4] = {8, 3, 1, 4};
constexpr double kK1 = 1.2, kB = 0.75;

// A candidate's fields as the text score sees them: words per field and, per scoring term, how many of
// them equal the term (or begin with it, for a prefix term).
struct FieldCounts {
  std::array<double, 4> len{};
  std::vector<std::array<double, 4>> tf;  // per term
};

FieldCounts count_fields(const std::array<std::string_view, 4>& fields, const std::vector<query::Term>& terms) {
  FieldCounts out;
  out.tf.assign(terms.size(), {});
  std::string low;
  for (int k = 0; k < 4; ++k) {
    const std::string_view f = fields[k];
    text::each_word_span(f, [&](std::size_t b, std::size_t e, bool ascii) {
      out.len[k] += 1;
      const std::string_view w = f.substr(b, e - b);
      // An ASCII word lower-cases letter for letter, so it is compared in place against the (lower-case)
      // terms: most words of most mail, and no copy of each.
      // A word beginning with an ASCII letter lower-cases it to that letter's: a word no term can begin
      // alike is passed over without lower-casing the rest.
      if (!ascii) {
        const auto first = static_cast<unsigned char>(w[0]);
        const char lead = text::ascii_lower(static_cast<char>(first));
        if (first < 0x80 && std::ranges::none_of(terms, [&](const query::Term& t) { return t.word[0] == lead; }))
          return;
        low = text::lower(w);
      }
      for (std::size_t t = 0; t < terms.size(); ++t) {
        const auto& term = terms[t];
        if (term.field && static_cast<int>(*term.field) != k) continue;
        const bool hit = ascii ? highlight::ascii_hits(w, term)
                               : low == term.word || (term.prefix && low.starts_with(term.word));
        if (hit) out.tf[t][k] += 1;
      }
    });
  }
  return out;
}

// Field-weighted BM25 without document frequencies: every term counts alike.
void bm25(std::vector<Cand>& cands, const std::vector<FieldCounts>& fields) {
  std::array<double, 4> avg{};
  for (const auto& f : fields)
    for (int k = 0; k < 4; ++k) avg[k] += f.len[k];
  for (auto& a : avg) a /= static_cast<double>(std::max<std::size_t>(fields.size(), 1));
  for (std::size_t i = 0; i < cands.size(); ++i) {
    double score = 0;
    for (const auto& tf : fields[i].tf) {
      for (int k = 0; k < 4; ++k) {
        if (tf[k] == 0) continue;
        score += kWeights[k] * tf[k] * (kK1 + 1) /
                 (tf[k] + kK1 * (1 - kB + kB * fields[i].len[k] / std::max(avg[k], 1.0)));
      }
    }
    cands[i].score = score;
  }
}

// Final score: text 0.55 (relative to the best), recency 0.30 (halved at 30 days), correspondent 0.15.
Status rerank(store::Conn& conn, std::vector<Cand>& cands) {
  double max = 0;
  for (const auto& c : cands) max = std::max(max, c.score);
  const auto now = std::max<std::int64_t>(now_ms(), 0);
  std::unordered_map<std::string, double> corr;
  for (auto& c : cands) {
    auto it = corr.find(c.from_email);
    if (it == corr.end()) {
      const auto sent = VL_TRY(
          conn.query_opt<std::int64_t>("SELECT sent_count FROM correspondents WHERE email = ?1", c.from_email));
      const double n = static_cast<double>(std::max<std::int64_t>(sent.value_or(0), 0));
      it = corr.emplace(c.from_email, 0.15 * std::min(1.0, std::log1p(n) / std::log(51.0))).first;
    }
    const double age_days = static_cast<double>(std::max<std::int64_t>(now - c.internal_date, 0)) / 86'400'000.0;
    const double text = max > 0 ? 0.55 * c.score / max : 0;
    c.score = text + 0.30 / (1 + age_days / 30) + it->second;
  }
  return {};
}

// Best first (newer, then larger id, on ties); one message per thread.
void by_thread(std::vector<Cand>& cands) {
  std::ranges::sort(cands, [](const Cand& a, const Cand& b) {
    if (const auto o = std::strong_order(a.score, b.score); o != 0) return o > 0;
    if (a.internal_date != b.internal_date) return a.internal_date > b.internal_date;
    return a.message_id > b.message_id;
  });
  std::unordered_set<std::int64_t> seen;
  std::erase_if(cands, [&](const Cand& c) { return !seen.insert(c.thread_id).second; });
}

}  // namespace

Status rank(store::Conn& conn, const query::Query& q, std::vector<Cand>& cands) {
  const auto scoring = q.scoring_terms();
  std::vector<FieldCounts> fields;
  fields.reserve(cands.size());
  {
    auto st = VL_TRY(conn.prepare(
        "SELECT subject, addresses, substr(body_text, 1, 3000), attachment_names FROM messages WHERE id = ?1"));
    for (const auto& cand : cands) {
      st.bind_all(cand.message_id);
      if (!VL_TRY(st.step())) return fail(Error::not_found("no row"));
      // Read in place: each view holds until the next column of another type is read, and all are text.
      const auto r = st.row();
      fields.push_back(count_fields({r.text_view(0), r.text_view(1), r.text_view(2), r.text_view(3)}, scoring));
    }
  }
  bm25(cands, fields);
  VL_CHECK(rerank(conn, cands));
  by_thread(cands);
  return {};
}

}  // namespace vorlane::search
