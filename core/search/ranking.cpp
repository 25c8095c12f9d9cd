#include "search/ranking.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "base/text.h"
#include "search/candidates.h"
#include "search/highlight.h"
#include "sqlite3.h"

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

// Field-weighted BM25 without document frequencies: every term counts alike. A field's average length is
// the index's where it counted the field, else the candidates'.
void bm25(std::vector<Cand>& cands, const std::vector<FieldCounts>& fields,
          const std::array<std::optional<double>, 4>& index_avg) {
  std::array<double, 4> avg{};
  for (const auto& f : fields)
    for (int k = 0; k < 4; ++k) avg[k] += f.len[k];
  for (int k = 0; k < 4; ++k)
    avg[k] = index_avg[k].value_or(avg[k] / static_cast<double>(std::max<std::size_t>(fields.size(), 1)));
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

// vl_counts(messages_fts): for the row, each column's average length in the index and its own length (in
// words), then for each phrase of the query the times it is found in each column; doubles, as a blob.
constexpr char kCountsMark[] = "vl_counts";
constexpr int kColumns = 4;

void counts_fn(const Fts5ExtensionApi* x, Fts5Context* fc, sqlite3_context* out, int, sqlite3_value**) {
  const int cols = x->xColumnCount(fc);
  const int phrases = x->xPhraseCount(fc);
  std::vector<double> v(static_cast<std::size_t>(2 * cols + phrases * cols), 0.0);
  sqlite3_int64 rows = 0;
  int rc = x->xRowCount(fc, &rows);
  for (int k = 0; rc == SQLITE_OK && k < cols; ++k) {
    sqlite3_int64 total = 0;
    rc = x->xColumnTotalSize(fc, k, &total);
    v[static_cast<std::size_t>(k)] = rows > 0 ? static_cast<double>(total) / static_cast<double>(rows) : 0;
    int n = 0;
    if (rc == SQLITE_OK) rc = x->xColumnSize(fc, k, &n);
    v[static_cast<std::size_t>(cols + k)] = n;
  }
  int found = 0;
  if (rc == SQLITE_OK) rc = x->xInstCount(fc, &found);
  for (int i = 0; rc == SQLITE_OK && i < found; ++i) {
    int phrase = 0, col = 0, offset = 0;
    rc = x->xInst(fc, i, &phrase, &col, &offset);
    if (rc == SQLITE_OK && phrase >= 0 && phrase < phrases && col >= 0 && col < cols)
      v[static_cast<std::size_t>(2 * cols + phrase * cols + col)] += 1;
  }
  if (rc != SQLITE_OK) return sqlite3_result_error_code(out, rc);
  sqlite3_result_blob(out, v.data(), static_cast<int>(v.size() * sizeof(double)), SQLITE_TRANSIENT);
}

Status register_counts(store::Conn& conn) {
  sqlite3* db = conn.raw();
  if (sqlite3_get_clientdata(db, kCountsMark)) return {};
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    rc = sqlite3_step(st) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db);
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) return fail(store::db_error(db, rc));
  if (!api) return fail(Error::db(SQLITE_ERROR, "no full-text index"));
  rc = api->xCreateFunction(api, kCountsMark, nullptr, counts_fn, nullptr);
  if (rc != SQLITE_OK) return fail(store::db_error(db, rc));
  sqlite3_set_clientdata(db, kCountsMark, const_cast<char*>(kCountsMark), nullptr);
  return {};
}

// The index's counts for the candidates: their body and attachment-name fields, in words, and each term's
// finds there; answers those fields' average lengths in the index. One evaluation of the match over the
// candidates' ids, counting only at the candidates.
Result<std::array<std::optional<double>, 4>> index_counts(store::Conn& conn, const query::Query& q,
                                                          const query::Compiled& c, const std::vector<Cand>& cands,
                                                          std::vector<FieldCounts>& fields) {
  std::array<std::optional<double>, 4> avg;
  if (cands.empty()) return avg;
  VL_CHECK(register_counts(conn));
  // Where each term's words begin among the scoring terms (which leave out the negated terms).
  std::vector<std::size_t> first_term(q.texts.size(), 0);
  for (std::size_t i = 0, t = 0; i < q.texts.size(); ++i) {
    first_term[i] = t;
    if (!q.texts[i].negated) t += q.texts[i].words.size();
  }
  std::unordered_map<std::int64_t, std::size_t> at;
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    at.emplace(cands[i].message_id, i);
    ids.push_back(cands[i].message_id);
  }
  const auto [least, most] = std::ranges::minmax(ids);
  std::vector<bool> members = bits_of(ids);
  auto st = VL_TRY(conn.prepare(
      "SELECT rowid, vl_counts(messages_fts) FROM messages_fts WHERE messages_fts MATCH ?1 "
      "AND rowid >= ?2 AND rowid <= ?3 AND vl_member(?4, rowid)"));
  st.bind(1, *c.fts);
  st.bind(2, least);
  st.bind(3, most);
  bind_bits(st, 4, members);
  while (VL_TRY(st.step())) {
    const auto it = at.find(st.row().i64(0));
    const auto* blob = static_cast<const double*>(sqlite3_column_blob(st.raw(), 1));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), 1)) / sizeof(double);
    if (it == at.end() || n < 2 * kColumns) continue;
    std::vector<double> v(blob, blob + n);
    FieldCounts& f = fields[it->second];
    for (int k : {2, 3}) {
      avg[k] = v[k];
      f.len[k] = v[kColumns + k];
    }
    for (std::size_t p = 0; p < c.phrase_texts.size() && 2 * kColumns + (p + 1) * kColumns <= n; ++p) {
      const auto text = c.phrase_texts[p];
      if (text >= q.texts.size() || q.texts[text].negated) continue;
      for (std::size_t w = 0; w < q.texts[text].words.size(); ++w)
        for (int k : {2, 3}) f.tf[first_term[text] + w][k] += v[2 * kColumns + p * kColumns + k];
    }
  }
  return avg;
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

Status rank(store::Conn& conn, const query::Query& q, const query::Compiled& c, std::vector<Cand>& cands) {
  const auto scoring = q.scoring_terms();
  std::vector<FieldCounts> fields;
  fields.reserve(cands.size());
  std::array<std::optional<double>, 4> index_avg;
  if (c.fts) {
    // Subject and addresses come before the body in the row: read without the body's pages.
    auto st = VL_TRY(conn.prepare("SELECT subject, addresses FROM messages WHERE id = ?1"));
    for (const auto& cand : cands) {
      st.bind_all(cand.message_id);
      if (!VL_TRY(st.step())) return fail(Error::not_found("no row"));
      // Read in place: each view holds until the next column of another type is read, and all are text.
      const auto r = st.row();
      fields.push_back(count_fields({r.text_view(0), r.text_view(1), "", ""}, scoring));
    }
    st.reset();
    index_avg = VL_TRY(index_counts(conn, q, c, cands, fields));
  } else {
    // No words for the index (a one-letter prefix): the snippet stands for the body.
    auto st = VL_TRY(conn.prepare("SELECT subject, addresses, snippet, "
                                  "CASE WHEN has_attachments THEN attachment_names ELSE '' END "
                                  "FROM messages WHERE id = ?1"));
    for (const auto& cand : cands) {
      st.bind_all(cand.message_id);
      if (!VL_TRY(st.step())) return fail(Error::not_found("no row"));
      const auto r = st.row();
      fields.push_back(count_fields({r.text_view(0), r.text_view(1), r.text_view(2), r.text_view(3)}, scoring));
    }
  }
  bm25(cands, fields, index_avg);
  VL_CHECK(rerank(conn, cands));
  by_thread(cands);
  return {};
}

}  // namespace vorlane::search
