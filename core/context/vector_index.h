#pragma once
// The in-memory 1-bit signatures of the stored chunk vectors. Absent until first loaded from
// embedding_signatures, and again after clear(), so the next use reloads it.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace vorlane {

class VectorIndex {
 public:
  struct SignatureSet {
    std::vector<std::pair<std::int64_t, std::uint32_t>> entries;  // (message id, chunk), load/insert order
    std::vector<std::uint64_t> words;  // signatures end to end, words_per_sig words per entry
    std::size_t words_per_sig = 0;     // from the first signature seen; 0 while empty
  };

  bool loaded() const {
    std::shared_lock lk(mu_);
    return set_.has_value();
  }
  void clear() {
    std::unique_lock lk(mu_);
    set_.reset();
  }

 private:
  mutable std::shared_mutex mu_;
  std::optional<SignatureSet> set_ VL_GUARDED_BY(mu_);
};

}  // namespace vorlane
