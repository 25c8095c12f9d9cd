#pragma once
// How much the next step of a long piece of writing (a backfill's messages, an index merge's pages) takes
// so that its transaction holds the writer about kTargetMs. Each step takes as much as fits in the target
// at the cost per unit the steps before it showed: a dearer step counts at once, a cheaper one by halves,
// the amount at most doubles from one step to the next, and it stays within [min, max].
//
//   store::Pace pace(25, 400);
//   for (...) { const auto n = pace.next(); ... write n ...; pace.took(n, held_ms); }
#include <cstddef>

namespace vorlane::store {

class Pace {
 public:
  static constexpr double kTargetMs = 15;

  // min > 0, max >= min. The first step takes min.
  Pace(std::size_t min, std::size_t max) : min_(min), max_(max), next_(min) {}

  std::size_t next() const { return next_; }
  std::size_t min() const { return min_; }
  std::size_t max() const { return max_; }
  // A step of `count` units held the writer `held_ms`.
  void took(std::size_t count, double held_ms);

 private:
  std::size_t min_, max_;
  std::size_t next_;
  double cost_ms_ = 0;  // per unit
};

}  // namespace vorlane::store
