// The Poisson model: the cases of an area are Poisson distributed with its
// expected count as the mean (Study::baseline, scaled to the case total).
#pragma once

#include <cmath>
#include <cstdint>

#include "core/config.h"
#include "engine/likelihood.h"
#include "study/study.h"

namespace qv {

struct PoisLik {
  static constexpr Model model = Model::Poisson;

  // A cluster's figures: its value is the sum of its areas' expected cases
  // (of the total cases C), which are its expected cases.
  static double clustervalue(double, double expected) { return expected; }
  static double valuetotal(double, double C) { return C; }
  static double expectedcases(double value, double, double) { return value; }
  // An area's drawn count, as a data set of the model can hold it.
  static int32_t heldcases(int32_t cases, double) { return cases; }

  // The log likelihood of a window with cz of the n cases in the expected
  // count ez of etot, and that of one common rate.
  static double loglik(int32_t cz, double ez, int32_t n, double etot) { return poisloglik(cz, ez, n, etot); }
  static double null(int32_t n, double etot) { return poisnull(n, etot); }

  // The mid-p values of the restriction's gate for x cases in an area of
  // expected count `value` (a high count, and a low one); `rate` is unused.
  static double commonrate(const Study&) { return 0.0; }
  static double midp(int32_t x, double value, double) { return poismidp(x, value); }
  static double lowmidp(int32_t x, double value, double) { return poislowmidp(x, value); }

  // For the pruned search's bound and threshold table: a window's expected
  // count may come as close to 0 as it likes (no floor below the count) ...
  static constexpr bool kCasesWithinValue = false;
  // ... the slope of the statistic of k of the n cases in the expected count x
  // of etot, on the high-rate side ...
  static double slope(int32_t k, double x, int32_t n, double etot) {
    return -static_cast<double>(k) / x + static_cast<double>(n - k) / (etot - x);
  }
  // ... and the expected count at which k cases reach the statistic t, with
  // the outside taken at its whole size: a first guess, kept in `lo` when it
  // lies between `floor` and `hi`.
  static void thresholdguess(int32_t k, int32_t n, double etot, double t, double null, double floor,
                             double hi, double& lo) {
    const double m = static_cast<double>(n - k);
    const double outside = m == 0.0 ? 0.0 : m * std::log(m / etot);
    const double x = static_cast<double>(k) * std::exp(-(t + null - outside) / static_cast<double>(k));
    if (x > floor && x < hi) lo = x;
  }
};

}  // namespace qv
