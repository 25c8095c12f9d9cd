#pragma once
// Stored chunk vectors: signed 8-bit components with one scale for exact re-scoring, and 1-bit signatures
// (also held in memory by the context's VectorIndex) for a fast first pass.
//
//   VL_CHECK(embed::store_vectors(ctx, conn, model_id, message_id, vectors));   // inside the caller's tx
//   auto hits = VL_TRY(embed::vectors::search(ctx.vectors, conn, model_id, query, 10));  // (id, cosine)
//   std::optional<std::vector<float>> v = embed::message_vector(conn, message_id);        // chunk 0, unit
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "context/vector_index.h"
#include "store/db.h"

namespace vorlane {
class Ctx;
}

namespace vorlane::embed {

// Replaces the message's stored chunks with these vectors (chunk numbers from 0, quantised, with their
// signatures) and their signatures in the context's index. The caller holds the write connection inside its
// transaction; a rollback leaves index entries whose rows are gone, which re-scoring skips.
// Errors: Db (rows written before the failure stay for the caller's transaction).
Status store_vectors(Ctx& ctx, store::Conn& conn, std::string_view model_id, std::int64_t message_id,
                     const std::vector<std::vector<float>>& vectors);
// The message's chunk-0 vector, whatever model stored it, at unit length; none without that row or when
// reading fails.
std::optional<std::vector<float>> message_vector(store::Conn& conn, std::int64_t message_id);

namespace vectors {

struct Quantized {
  float scale = 0;  // component i is scale × bytes[i]
  std::vector<std::int8_t> bytes;
};
// scale = max |component| / 127 (not-a-number components ignored); bytes rounded half away from zero,
// within -127..127. A zero or empty vector gives scale 0 and zero bytes.
Quantized quantize(std::span<const float> v);
using bits::signature;
using bits::to_words;

struct Scored {
  std::int64_t message_id = 0;
  float score = 0;
  bool operator==(const Scored&) const = default;
};
// Shortlists 16 × k chunks (at least 800) by signature, then re-scores them from the stored vectors of the
// model. At most k messages, best first (ties by id ascending). Errors: Db.
Result<std::vector<Scored>> search(VectorIndex& index, store::Conn& conn, std::string_view model_id,
                                   std::span<const float> query, std::size_t k);
// Cosine of the query with each shortlisted chunk stored by `model_id` (others, and rows that are gone or of
// another length, are skipped); each message keeps its best chunk. Errors: Db.
Result<std::vector<Scored>> rescore(store::Conn& conn, std::string_view model_id, std::span<const float> query,
                                    const std::vector<Shortlisted>& shortlist, std::size_t k);
// The shortlist length search uses for k results.
std::size_t shortlist_len(std::size_t k);

}  // namespace vectors
}  // namespace vorlane::embed
