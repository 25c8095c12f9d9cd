#include "search/semantic.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>

#include "embed/vectors.h"
#include "html/html.h"
#include "store/threads.h"

namespace vorlane::search {
namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::uint32_t clamp_limit(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 1, kMaxSemanticHits); }

// The thread's row and the message's snippet, escaped; none when either is gone.
Result<std::optional<SearchHit>> hit(store::Conn& conn, std::int64_t thread_id, std::int64_t message_id, double score) {
  auto row = store::get_thread_row(conn, thread_id);
  if (!row) {
    if (row.error().kind() == Error::Kind::NotFound) return std::optional<SearchHit>{};
    return fail(std::move(row).error());
  }
  auto snippet = VL_TRY(conn.query_opt<std::string>("SELECT snippet FROM messages WHERE id = ?1", message_id));
  if (!snippet) return std::optional<SearchHit>{};
  SearchHit h;
  h.thread = std::move(*row);
  h.message_id = message_id;
  html::append_escaped(h.highlight, *snippet);
  h.score = score;
  return std::optional<SearchHit>{std::move(h)};
}

// Message id to thread id for the candidates that pass the filter, in one statement.
Result<std::unordered_map<std::int64_t, std::int64_t>> filter_ids(store::Conn& conn,
                                                                  const std::vector<embed::vectors::Scored>& hits,
                                                                  const SemanticFilter& filter) {
  std::string ids = "[";
  for (const auto& h : hits) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(h.message_id);
  }
  ids += ']';
  std::string sql =
      "SELECT m.id, m.thread_id FROM messages m WHERE m.id IN "
      "(SELECT value FROM json_each(?1))";
  if (filter.account_id) sql += " AND m.account_id = ?2";
  if (!filter.anywhere)
    sql +=
        " AND NOT EXISTS (SELECT 1 FROM message_labels ml WHERE "
        "ml.message_id = m.id "
        "AND ml.label_id IN ('TRASH', 'SPAM'))";
  std::unordered_map<std::int64_t, std::int64_t> out;
  auto add = [&](const store::Row& r) { out.emplace(r.i64(0), r.i64(1)); };
  if (filter.account_id) {
    VL_CHECK(conn.each(sql, add, ids, *filter.account_id));
  } else {
    VL_CHECK(conn.each(sql, add, ids));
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
                                                     std::size_t k, const SemanticFilter& filter) {
  const std::string model = ctx.embedder()->model_id();
  const auto hits = VL_TRY(embed::vectors::search(ctx.vectors, conn, model, vector, k));
  std::vector<SemanticThread> out;
  if (hits.empty()) return out;
  const auto threads = VL_TRY(filter_ids(conn, hits, filter));
  std::unordered_map<std::int64_t, bool> seen;
  for (const auto& h : hits) {
    const auto t = threads.find(h.message_id);
    if (t == threads.end() || !seen.try_emplace(t->second, true).second) continue;
    out.push_back({t->second, h.message_id, h.score});
  }
  return out;
}

Result<SearchResults> search_semantic(Ctx& ctx, std::string_view query_text, std::optional<std::int64_t> account_id,
                                      std::uint32_t limit) {
  const auto t0 = std::chrono::steady_clock::now();
  limit = clamp_limit(limit);
  const std::size_t wide = 2 * std::size_t{limit};
  SearchResults out;
  out.query = std::string(query_text);
  const auto first = query_text.find_first_not_of(" \t\r\n");
  std::optional<std::vector<float>> vector;
  if (first != std::string_view::npos)
    vector = VL_TRY(ctx.embedder()->embed_query(std::string(query_text.substr(first))));

  auto db = ctx.read();
  std::vector<SemanticThread> semantic;
  if (vector) semantic = VL_TRY(semantic_threads(ctx, *db, *vector, wide, {.account_id = account_id}));
  std::vector<std::int64_t> ranked;
  std::unordered_map<std::int64_t, std::int64_t> best;  // thread id → its best message
  for (const auto& s : semantic) {
    ranked.push_back(s.thread_id);
    best.emplace(s.thread_id, s.message_id);
  }
  for (const auto& f : rrf({ranked})) {
    if (out.hits.size() >= limit) break;
    if (auto h = VL_TRY(hit(*db, f.thread_id, best.at(f.thread_id), f.score))) out.hits.push_back(std::move(*h));
  }
  out.took_ms = ms_since(t0);
  return out;
}

Result<SearchResults> more_like_this(Ctx& ctx, std::int64_t message_id, std::uint32_t limit) {
  const auto t0 = std::chrono::steady_clock::now();
  limit = clamp_limit(limit);
  SearchResults out;
  auto db = ctx.read();
  const auto own = VL_TRY(db->query_opt<std::int64_t>("SELECT thread_id FROM messages WHERE id = ?1", message_id));
  if (!own) return fail(Error::not_found("message " + std::to_string(message_id)));
  if (const auto vector = embed::message_vector(*db, message_id)) {
    const auto similar = VL_TRY(semantic_threads(ctx, *db, *vector, std::size_t{limit} + kMoreLikeExtra, {}));
    for (const auto& s : similar) {
      if (out.hits.size() >= limit) break;
      if (s.thread_id == *own) continue;
      if (auto h = VL_TRY(hit(*db, s.thread_id, s.message_id, s.similarity))) out.hits.push_back(std::move(*h));
    }
  }
  out.took_ms = ms_since(t0);
  return out;
}

}  // namespace vorlane::search
