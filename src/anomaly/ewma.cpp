/*
 * Folds costs into a running mean and variance and turns them into a z-score; a count of zero
 * marks a baseline without data.
 */
#include "anomaly/ewma.hpp"

#include <cmath>

namespace quillbeck::anomaly {

void Baseline::update(double x, double alpha) noexcept {
  if (count == 0) {
    mean = x;
    var = 0;
    count = 1;
    return;
  }
  const double d = x - mean;
  mean = mean + (alpha * d);
  var = (1 - alpha) * (var + (alpha * d) * d);
  count = count + 1;
}

double Baseline::std() const noexcept {
  const double v = var > 0 ? var : 0;  // also maps NaN to 0
  return std::sqrt(v);
}

std::optional<double> Baseline::flag_high(double x, double k, std::uint64_t min_n) const noexcept {
  if (count < min_n) return std::nullopt;
  const double sd = std();
  // Without spread the division below would give infinity or NaN, so a flat history flags nothing.
  if (sd == 0) return std::nullopt;
  const double z = (x - mean) / sd;
  if (z > k) return z;
  return std::nullopt;
}

}  // namespace quillbeck::anomaly
