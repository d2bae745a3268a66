// Gumbel p-values: a Gumbel distribution fitted to the replicate maxima by
// the method of moments gives a cluster's statistic a p-value that is not
// bounded below by 1 / (SIMCOUNT + 1).
#pragma once

#include <vector>

namespace qv {

// The fitted distribution; both members NaN when there is none (fewer than
// two replicates, or maxima without spread).
struct GumbelFit {
  double location;
  double scale;
};

// The fit to maxima[1 .. S] (maxima[0], the observed maximum, is not used):
// mean = the sum in replicate order / S; sd = sqrt(sum of (x - mean)^2 / (S - 1)),
// the sample standard deviation; scale = sd * sqrt(6) / pi; location =
// mean - 0.5772156649 * scale. A scale that is not finite and above 0 gives no fit.
GumbelFit gumbelfit(const std::vector<double>& maxima);

// Pr{a maximum >= x} under the fit: 1 - exp(-exp(-(x - location) / scale)),
// with 1 - exp(-t) worked out as -expm1(-t), which keeps its digits when t
// is small (a strong cluster); NaN without a fit.
double gumbelp(const GumbelFit& fit, double x);

}  // namespace qv
