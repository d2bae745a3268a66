// Likelihood ratios of the scan statistic and the mid-p values of single areas.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/config.h"
#include "study/study.h"

namespace qv {

double poisloglik(int32_t cz, double ez, int32_t n, double etot);
double binloglik(int32_t cz, double ez, int32_t n, double etot);
double normcdf(double x);
double poiscdf(int32_t k, double lambda);
double poismidp(int32_t x, double lambda);
double bincdf(int32_t k, int32_t n, double p);
double binmidp(int32_t x, int32_t n, double p);

// Log-likelihood under one common rate for a replicate with n cases.
double poisnull(int32_t n, double etot);
double binnull(int32_t n, double etot);

// A window has an elevated rate when its rate inside exceeds the rate outside.
// A window holding every usable area has no outside and never qualifies:
// callers pass whole = true for it. An unordered comparison is not high-rate.
inline bool highrate(int32_t cz, double ez, int32_t n, double etot, bool whole) {
  if (whole) return false;
  return static_cast<double>(cz) / ez > static_cast<double>(n - cz) / (etot - ez);
}

// The two models' likelihood terms, for the templates of the scan.
struct PoisLik {
  static double loglik(int32_t cz, double ez, int32_t n, double etot) { return poisloglik(cz, ez, n, etot); }
  static double null(int32_t n, double etot) { return poisnull(n, etot); }
};
struct BinLik {
  static double loglik(int32_t cz, double ez, int32_t n, double etot) { return binloglik(cz, ez, n, etot); }
  static double null(int32_t n, double etot) { return binnull(n, etot); }
};

// The scan statistic of a window with cz of the replicate's n cases and the
// expected count (or population) ez of etot: the log likelihood ratio against
// one common rate (`null`, the replicate's Lik::null term) for a window with an
// elevated rate, 0 for any other. `whole`: the window holds every usable area.
template <class Lik>
inline double windowstatistic(int32_t cz, double ez, int32_t n, double etot, bool whole, double null) {
  if (!highrate(cz, ez, n, etot, whole)) return 0.0;
  return Lik::loglik(cz, ez, n, etot) - null;
}

// Fills pv0 with the mid-p value of every area that is not excluded, in every replicate.
void fillpv0(const Config& config, Study& study);

}  // namespace qv
