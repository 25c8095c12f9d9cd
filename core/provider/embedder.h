#pragma once
// The text-embedding interface shared by sync, the embedding worker, search and triage.
// Implementations are safe to call from several threads at once.
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorlane {

class Embedder {
 public:
  virtual ~Embedder() = default;
  // The length of every vector it returns.
  virtual std::size_t dim() const = 0;
  // One vector per text, in the order of the texts.
  virtual Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) = 0;
  // The id stored with every vector; a change of id makes stored vectors stale.
  virtual std::string model_id() const = 0;
  // The vector of a search query, which a model may compute differently from a document's.
  virtual Result<std::vector<float>> embed_query(const std::string& text) = 0;
};

}  // namespace vorlane
