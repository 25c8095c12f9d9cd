/*
 * Turns text into a vector without a model: each run of alphanumeric characters is lower-cased and
 * hashed, the hash picks a component and a sign, and the sums are scaled to unit length. embed()
 * runs vector_of() on each text alone, so a text's vector does not depend on its neighbours.
 */
#include "embed/hash_embedder.h"

#include <cstdint>

#include <unicode/utf8.h>

#include "base/text.h"
#include "embed/unit.h"

namespace vorlane::embed {
namespace {

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

std::vector<float> HashEmbedder::vector_of(std::string_view text) const {
  std::vector<float> v(dim_, 0.0f);
  if (dim_ == 0) return v;
  const std::string valid = text::to_valid_utf8(text);
  const auto* s = reinterpret_cast<const std::uint8_t*>(valid.data());
  const auto n = static_cast<std::int32_t>(valid.size());
  auto add = [&](std::int32_t from, std::int32_t to) {
    const std::uint64_t h = fnv1a(text::lower(std::string_view(valid).substr(from, to - from)));
    // The remainder picks the bucket and the top bit the sign, so different words that share a
    // bucket can cancel out instead of piling up.
    v[h % dim_] += static_cast<std::int64_t>(h) >= 0 ? 1.0f : -1.0f;
  };
  std::int32_t start = -1;
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && text::is_alphanumeric(static_cast<char32_t>(c))) {
      if (start < 0) start = at;
    } else if (start >= 0) {
      add(start, at);
      start = -1;
    }
  }
  // A word that ends the text has no separator after it to close it.
  if (start >= 0) add(start, n);

  to_unit_length(v);
  return v;
}

Result<std::vector<std::vector<float>>> HashEmbedder::embed(const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(vector_of(t));
  return out;
}

}  // namespace vorlane::embed
