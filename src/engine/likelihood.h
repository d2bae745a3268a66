// Likelihood ratios of the scan statistic and the mid-p values of single areas.
#pragma once

#include <algorithm>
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
// The mid-p values of a low count, Pr{X<x}+0.5*Pr{X=x}.
double poislowmidp(int32_t x, double lambda);
double binlowmidp(int32_t x, int32_t n, double p);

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

// A window has a lowered rate when its rate inside lies below the rate
// outside; as for highrate, a window of every usable area never qualifies and
// an unordered comparison does not either.
inline bool lowrate(int32_t cz, double ez, int32_t n, double etot, bool whole) {
  if (whole) return false;
  return static_cast<double>(cz) / ez < static_cast<double>(n - cz) / (etot - ez);
}

// Whether the window departs from the common rate in the direction scanned.
inline bool departs(Tail tail, int32_t cz, double ez, int32_t n, double etot, bool whole) {
  switch (tail) {
    case Tail::High:
      return highrate(cz, ez, n, etot, whole);
    case Tail::Low:
      return lowrate(cz, ez, n, etot, whole);
    case Tail::Both:
      break;
  }
  return highrate(cz, ez, n, etot, whole) || lowrate(cz, ez, n, etot, whole);
}

// The scan statistic of a window with cz of the replicate's n cases and the
// expected count (or population) ez of etot: the log likelihood ratio against
// one common rate (`null`, the replicate's Lik::null term; Lik is a model, model.h) for a window with an
// elevated rate, 0 for any other. `whole`: the window holds every usable area.
template <class Lik>
inline double windowstatistic(int32_t cz, double ez, int32_t n, double etot, bool whole, double null) {
  if (!highrate(cz, ez, n, etot, whole)) return 0.0;
  return Lik::loglik(cz, ez, n, etot) - null;
}

// windowstatistic for the rates scanned: the log likelihood ratio of a window
// with a lowered rate (Low), or the larger of the high-rate and the low-rate
// statistic (Both; one of them is 0, since a window cannot have both).
template <class Lik, Tail T>
inline double sidedstatistic(int32_t cz, double ez, int32_t n, double etot, bool whole, double null) {
  if constexpr (T == Tail::High) {
    return windowstatistic<Lik>(cz, ez, n, etot, whole, null);
  } else {
    if (lowrate(cz, ez, n, etot, whole)) {
      const double low = Lik::loglik(cz, ez, n, etot) - null;
      return T == Tail::Both ? std::max(0.0, low) : low;
    }
    if constexpr (T == Tail::Low) {
      return 0.0;
    } else {
      return std::max(windowstatistic<Lik>(cz, ez, n, etot, whole, null), 0.0);
    }
  }
}

// The same with the rates scanned chosen at run time.
template <class Lik>
inline double tailstatistic(Tail tail, int32_t cz, double ez, int32_t n, double etot, bool whole,
                            double null) {
  switch (tail) {
    case Tail::High:
      return sidedstatistic<Lik, Tail::High>(cz, ez, n, etot, whole, null);
    case Tail::Low:
      return sidedstatistic<Lik, Tail::Low>(cz, ez, n, etot, whole, null);
    case Tail::Both:
      break;
  }
  return sidedstatistic<Lik, Tail::Both>(cz, ez, n, etot, whole, null);
}

// Fills midpvalues with the mid-p value of every area that is not excluded, in every
// replicate, when the scan looks for high rates, and lowmidpvalues with the mid-p
// value of a low count when it looks for low rates (both for Tail::Both).
void fillmidpvalues(const Config& config, Study& study);

}  // namespace qv
