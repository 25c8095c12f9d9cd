#include "search/semantic.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "embed/vectors.h"
#include "search/candidates.h"
#include "search/search.h"

namespace vorlane::search {
namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::uint32_t clamp_limit(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 1, kMaxHits); }

// Message id to thread id for the vector hits that pass the query's filters and contain none of its negated
// words (positive words do not restrict meaning), all checked in one statement.
Result<std::unordered_map<std::int64_t, std::int64_t>> filter_ids(store::Conn& conn,
                                                                  const std::vector<embed::vectors::Scored>& hits,
                                                                  const std::optional<query::Query>& q) {
  query::Query negations = q.value_or(query::Query{});
  negations.negations_only();
  const query::Compiled c = negations.compile();
  VL_CHECK(register_functions(conn));
  std::string ids = "[";
  for (const auto& h : hits) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(h.message_id);
  }
  ids += ']';
  auto st = VL_TRY(conn.prepare(
      "SELECT m.id, m.thread_id FROM messages m WHERE m.id IN (SELECT value FROM json_each(?))" + c.where_sql));
  int i = 0;
  st.bind(++i, ids);
  bind_values(st, i, c.params);
  std::unordered_map<std::int64_t, std::int64_t> out;
  while (VL_TRY(st.step())) {
    const auto row = st.row();
    out.emplace(row.i64(0), row.i64(1));
  }
  return out;
}

}  // namespace

std::vector<Fused> rrf(const std::vector<std::vector<std::int64_t>>& lists) {
  std::vector<Fused> out;
  std::unordered_map<std::int64_t, std::size_t> at;  // thread id → its entry, in the order first met
  for (const auto& list : lists) {
    for (std::size_t r = 0; r < list.size(); ++r) {
      auto [it, fresh] = at.try_emplace(list[r], out.size());
      if (fresh) out.push_back({list[r], 0});
      out[it->second].score += 1.0 / static_cast<double>(r + kRrfK + 1);
    }
  }
  std::ranges::stable_sort(out, [](const Fused& a, const Fused& b) { return std::strong_order(a.score, b.score) > 0; });
  return out;
}

Result<std::vector<SemanticThread>> semantic_threads(Ctx& ctx, store::Conn& conn, std::span<const float> vector,
                                                     std::size_t k, const std::optional<query::Query>& q) {
  std::vector<SemanticThread> out;
  const auto embedder = ctx.embedder();
  if (!embedder) return out;  // no model: no stored vector is current
  const auto hits = VL_TRY(embed::vectors::search(ctx.vectors, conn, embedder->model_id(), vector, k));
  if (hits.empty()) return out;
  const auto threads = VL_TRY(filter_ids(conn, hits, q));
  std::unordered_set<std::int64_t> seen;
  for (const auto& h : hits) {
    const auto t = threads.find(h.message_id);
    if (t == threads.end() || !seen.insert(t->second).second) continue;
    out.push_back({t->second, h.message_id, h.score});
  }
  return out;
}

Result<SearchResults> search_semantic(Ctx& ctx, std::string_view query_text, std::optional<std::int64_t> account_id,
                                      std::uint32_t limit) {
  const auto t0 = std::chrono::steady_clock::now();
  limit = clamp_limit(limit);
  const std::uint32_t wide = 2 * limit;
  query::Query q = query::parse(query_text);
  apply_account(q, account_id);
  std::optional<std::vector<float>> vector;
  // Without an embedder (a profile still opening) the words alone rank, as for a query with nothing to embed.
  const auto embedder = ctx.embedder();
  if (const std::string text = q.semantic_text(); !text.empty() && embedder) vector = VL_TRY(embedder->embed_query(text));

  auto db = ctx.search();
  const auto snap = VL_TRY(snapshot(*db));  // its thousands of small reads under one lock
  // The words' side ranked, not read: only the hits shown are read and marked.
  auto keyword = VL_TRY(keyword_ranked(*db, q));
  std::vector<SemanticThread> semantic;
  if (vector) semantic = VL_TRY(semantic_threads(ctx, *db, *vector, wide, q));

  std::vector<std::int64_t> by_words, by_meaning;
  std::unordered_map<std::int64_t, std::int64_t> best;  // thread id → the message shown for it
  for (const auto& c : keyword) {
    if (by_words.size() >= wide) break;
    by_words.push_back(c.thread_id);
    best.emplace(c.thread_id, c.message_id);
  }
  for (const auto& s : semantic) {
    by_meaning.push_back(s.thread_id);
    best.emplace(s.thread_id, s.message_id);  // a thread found by its words shows the message they found
  }
  SearchResults out;
  out.query = std::string(query_text);
  const auto terms = q.highlight_terms();
  const auto fused = rrf({by_words, by_meaning});
  for (std::size_t i = 0; i < fused.size() && out.hits.size() < limit; ++i) {
    const auto [thread, score] = fused[i];
    auto h = VL_TRY(hit(*db, thread, best.at(thread), terms, 0));
    if (!h) continue;
    h->score = score;
    out.hits.push_back(std::move(*h));
  }
  out.took_ms = ms_since(t0);
  return out;
}

Result<SearchResults> more_like_this(Ctx& ctx, std::int64_t message_id, std::uint32_t limit) {
  const auto t0 = std::chrono::steady_clock::now();
  limit = clamp_limit(limit);
  SearchResults out;
  auto db = ctx.search();
  const auto snap = VL_TRY(snapshot(*db));
  const auto own = VL_TRY(db->query_opt<std::int64_t>("SELECT thread_id FROM messages WHERE id = ?1", message_id));
  if (!own) return fail(Error::not_found("message " + std::to_string(message_id)));
  if (const auto vector = embed::message_vector(*db, message_id)) {
    const auto similar = VL_TRY(semantic_threads(ctx, *db, *vector, std::size_t{limit} + kMoreLikeExtra, std::nullopt));
    for (const auto& s : similar) {
      if (out.hits.size() >= limit) break;
      if (s.thread_id == *own) continue;
      if (auto h = VL_TRY(hit(*db, s.thread_id, s.message_id, {}, s.similarity))) out.hits.push_back(std::move(*h));
    }
  }
  out.took_ms = ms_since(t0);
  return out;
}

}  // namespace vorlane::search
