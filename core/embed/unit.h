#pragma once
// Scaling embedding vectors to unit length, so that a dot product is their cosine.
#include <cmath>
#include <vector>

namespace vorlane::embed {

// Divides every component by the vector's length; a zero vector stays as it is.
inline void to_unit_length(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  if (sum <= 0) return;
  const double norm = std::sqrt(sum);
  for (float& x : v) x = static_cast<float>(x / norm);
}

}  // namespace vorlane::embed
