/*
 * Stores embeddings as one signed byte per component with a scale, and finds the messages nearest
 * to a query in two passes. store_vectors() writes the bytes and signature of each chunk to the
 * database, then hands the signatures to the index. search() takes a shortlist from that index,
 * and rescore() reads the stored bytes of those chunks and ranks messages by dot product. Decoded
 * vectors have unit length again, so with a unit query the score is a cosine.
 */
#include "embed/vectors.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <unordered_map>

#include "context/ctx.h"

namespace vorlane::embed {
namespace {

// Decodes scale × byte and scales to unit length when the length is not zero.
std::vector<float> decode(double scale, std::span<const std::uint8_t> bytes) {
  std::vector<float> v(bytes.size());
  double sum = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The stored bytes are unsigned and have to be read as signed: 129 stands for -127.
    v[i] = static_cast<float>(scale * static_cast<std::int8_t>(bytes[i]));
    sum += static_cast<double>(v[i]) * v[i];
  }
  if (sum > 0) {
    const double len = std::sqrt(sum);
    for (float& x : v) x = static_cast<float>(x / len);
  }
  return v;
}

}  // namespace

Status store_vectors(Ctx& ctx, store::Conn& conn, std::string_view model_id, std::int64_t message_id,
                     const std::vector<std::vector<float>>& vectors) {
  // Rows of every model go, so a message keeps vectors of one model at a time. An empty list just
  // removes the message's rows and passes no signatures to the index.
  VL_CHECK(conn.exec("DELETE FROM embeddings WHERE message_id = ?1", message_id));
  VL_CHECK(conn.exec("DELETE FROM embedding_signatures WHERE message_id = ?1", message_id));
  std::vector<std::vector<std::uint8_t>> sigs;
  sigs.reserve(vectors.size());
  for (std::size_t chunk = 0; chunk < vectors.size(); ++chunk) {
    const auto q = vectors::quantize(vectors[chunk]);
    auto sig = vectors::signature(vectors[chunk]);
    VL_CHECK(conn.exec("INSERT INTO embeddings (message_id, chunk, model, scale, vector) VALUES (?1, ?2, ?3, ?4, ?5)",
                       message_id, chunk, model_id, static_cast<double>(q.scale),
                       store::Blob{q.bytes.data(), q.bytes.size()}));
    VL_CHECK(conn.exec("INSERT INTO embedding_signatures (message_id, chunk, bits) VALUES (?1, ?2, ?3)", message_id,
                       chunk, sig));
    sigs.push_back(std::move(sig));
  }
  // The message's earlier chunks leave the index with their rows, so none lingers to take shortlist places.
  ctx.vectors.replace(message_id, sigs);
  return {};
}

std::optional<std::vector<float>> message_vector(store::Conn& conn, std::int64_t message_id) {
  std::optional<std::vector<float>> out;
  // A message without a first chunk and a failed read both answer nullopt.
  auto read = conn.each("SELECT scale, vector FROM embeddings WHERE message_id = ?1 AND chunk = 0",
                        [&](const store::Row& r) { out = decode(r.f64(0), r.bytes_view(1)); }, message_id);
  if (!read) return std::nullopt;
  return out;
}

namespace vectors {

Quantized quantize(std::span<const float> v) {
  Quantized q;
  q.bytes.assign(v.size(), 0);
  float m = 0;
  for (float x : v) {
    if (!std::isnan(x)) m = std::max(m, std::fabs(x));
  }
  // An empty vector, or one of zeros and NaN, keeps its zero bytes and the default scale; this
  // also avoids dividing by zero below.
  if (m == 0) return q;
  q.scale = m / 127.0f;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // x × 127 / m rather than x / scale: the rounding then sees the exact quotient (0.5 of 1.0 is 63.5).
    const double r = std::round(static_cast<double>(v[i]) * 127.0 / static_cast<double>(m));
    // A NaN component keeps byte 0. The range leaves out -128, so x and -x get opposite bytes.
    if (!std::isnan(r)) q.bytes[i] = static_cast<std::int8_t>(std::clamp(r, -127.0, 127.0));
  }
  return q;
}

// The floor holds up to k = 50; k = 10 gives 800 and k = 100 gives 1600. The surplus matters
// because several chunks of one message shrink to a single result.
std::size_t shortlist_len(std::size_t k) { return std::max<std::size_t>(16 * k, 800); }

Result<std::vector<Scored>> search(VectorIndex& index, store::Conn& conn, std::string_view model_id,
                                   std::span<const float> query, std::size_t k) {
  VL_CHECK(index.ensure_loaded(conn));
  return rescore(conn, model_id, query, index.shortlist(query, shortlist_len(k)), k);
}

Result<std::vector<Scored>> rescore(store::Conn& conn, std::string_view model_id, std::span<const float> query,
                                    const std::vector<Shortlisted>& shortlist, std::size_t k) {
  std::unordered_map<std::int64_t, float> best;
  // Read in key order: neighbouring rows share pages, which stay at hand from one read to the next.
  std::vector<const Shortlisted*> in_order;
  in_order.reserve(shortlist.size());
  for (const auto& s : shortlist) in_order.push_back(&s);
  std::ranges::sort(in_order, [](const Shortlisted* a, const Shortlisted* b) {
    return std::pair(a->message_id, a->chunk) < std::pair(b->message_id, b->chunk);
  });
  auto stmt = VL_TRY(conn.prepare("SELECT scale, vector FROM embeddings WHERE message_id = ?1 AND chunk = ?2 AND model = ?3"));
  for (const auto* p : in_order) {
    const auto& s = *p;
    stmt.bind_all(s.message_id, s.chunk, model_id);
    // A shortlisted chunk without a row for this model is skipped, so the result can be shorter
    // than k.
    if (!VL_TRY(stmt.step())) continue;
    const auto row = stmt.row();
    const auto bytes = row.bytes_view(1);
    // A vector of another dimension cannot be compared, and the loop below indexes query by the
    // length of v.
    if (bytes.size() != query.size()) continue;
    const auto v = decode(row.f64(0), bytes);
    float score = 0;
    for (std::size_t i = 0; i < v.size(); ++i) score += v[i] * query[i];
    // Starting at the lowest float lets a negative score count; a message ends with the score of
    // its best chunk.
    auto [it, fresh] = best.try_emplace(s.message_id, std::numeric_limits<float>::lowest());
    it->second = std::max(it->second, score);
  }
  stmt.reset();
  std::vector<Scored> out;
  out.reserve(best.size());
  for (auto [id, score] : best) out.push_back({id, score});
  std::sort(out.begin(), out.end(), [](const Scored& a, const Scored& b) {
    // Comparing b with a puts high scores first. strong_order also ranks NaN, which keeps the
    // ordering valid for std::sort, and equal scores go by message id because the map's order is
    // arbitrary.
    if (auto c = std::strong_order(b.score, a.score); c != 0) return c < 0;
    return a.message_id < b.message_id;
  });
  if (out.size() > k) out.resize(k);
  return out;
}

}  // namespace vectors
}  // namespace vorlane::embed
