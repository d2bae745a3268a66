// The method-of-moments fit of a Gumbel distribution to the replicate maxima.
#include "engine/gumbel.h"

#include <cmath>
#include <limits>

namespace qv {

GumbelFit gumbelfit(const std::vector<double>& maxima) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // An empty vector is caught first, since size() - 1 on an unsigned 0 would wrap to a huge count.
  const size_t S = maxima.empty() ? 0 : maxima.size() - 1;
  if (S < 2) return GumbelFit{nan, nan};
  double sum = 0.0;
  for (size_t i = 1; i <= S; ++i) sum += maxima[i];
  const double mean = sum / static_cast<double>(S);
  double squares = 0.0;
  for (size_t i = 1; i <= S; ++i) {
    const double d = maxima[i] - mean;
    squares += d * d;
  }
  const double sd = std::sqrt(squares / static_cast<double>(S - 1));
  const double scale = sd * std::sqrt(6.0) / 3.14159265358979323846;
  // Written as a negation so that a NaN scale, as an infinite maximum gives, is refused too.
  if (!(scale > 0.0) || !std::isfinite(scale)) return GumbelFit{nan, nan};
  const double location = mean - 0.5772156649 * scale;
  return GumbelFit{location, scale};
}

double gumbelp(const GumbelFit& fit, double x) {
  if (!(fit.scale > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  // At x = location, t is 1 and the result about 0.632; ten scales above it, both are about
  // 0.0000454.
  const double t = std::exp(-(x - fit.location) / fit.scale);
  return -std::expm1(-t);
}

}  // namespace qv
