#pragma once
// The model-free embedder that serves while the real model is missing: feature hashing of lower-cased
// words into signed buckets, scaled to unit length. Stateless apart from its dimension; never fails.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "provider/embedder.h"

namespace vorlane::embed {

class HashEmbedder final : public Embedder {
 public:
  explicit HashEmbedder(std::size_t dim = 384) : dim_(dim) {}
  std::size_t dim() const override { return dim_; }
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override;
  std::string model_id() const override { return "hash-" + std::to_string(dim_); }
  Result<std::vector<float>> embed_query(const std::string& text) override { return vector_of(text); }

  std::vector<float> vector_of(std::string_view text) const;

 private:
  std::size_t dim_;
};

}  // namespace vorlane::embed

namespace vorlane {
using embed::HashEmbedder;
}
