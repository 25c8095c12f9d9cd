/*
 * Turns each step's measured time into a smoothed unit cost and the next size.
 */
#include "store/pace.h"

#include <algorithm>

namespace vorlane::store {

void Pace::took(std::size_t count, double held_ms) {
  if (count == 0 || !(held_ms >= 0)) return;
  const double cost = held_ms / static_cast<double>(count);
  // With next_ 25, a cost falling from 0.2 to 0.1 averages 0.15: 100 fit, doubling allows 50.
  cost_ms_ = cost_ms_ <= 0 ? cost : std::max(cost, (cost_ms_ + cost) / 2);
  const double fit = cost_ms_ > 0 ? kTargetMs / cost_ms_ : static_cast<double>(max_);
  const auto fits = fit >= static_cast<double>(max_) ? max_ : static_cast<std::size_t>(fit + 1e-9);
  next_ = std::clamp(std::min(fits, next_ * 2), min_, max_);
}

}  // namespace vorlane::store
