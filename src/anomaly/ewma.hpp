#pragma once
// Baseline: an exponentially weighted moving mean and variance of costs in cents. A plain value.
#include <cstdint>
#include <optional>

namespace quillbeck::anomaly {

struct Baseline {
  double mean = 0;  // cents
  double var = 0;   // cents squared
  std::uint64_t count = 0;

  // Folds one observation in: the first sets the mean and a zero variance; later ones move the
  // mean by alpha * d and set var = (1 - alpha) * (var + alpha * d * d), d = x - old mean.
  void update(double x, double alpha) noexcept;
  // sqrt(max(var, 0)); a negative or not-a-number variance counts as 0.
  double std() const noexcept;
  // The z-score of x when it lies more than k standard deviations above the mean (strictly),
  // given at least min_n observations and a non-zero deviation; none otherwise.
  std::optional<double> flag_high(double x, double k, std::uint64_t min_n) const noexcept;

  friend bool operator==(const Baseline&, const Baseline&) = default;
};

}  // namespace quillbeck::anomaly
