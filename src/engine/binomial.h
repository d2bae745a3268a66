// The binomial model: the cases of an area are binomial among its population
// (Study::baseline), with one common rate under the null.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/config.h"
#include "engine/likelihood.h"
#include "study/study.h"

namespace qv {

struct BinLik {
  static constexpr Model model = Model::Binomial;

  // A cluster's figures: its value is the sum of its areas' populations (of
  // the `kept` people of the areas not excluded); its expected cases are
  // the C cases' share of that.
  static double clustervalue(double population, double) { return population; }
  static double valuetotal(double kept, double) { return kept; }
  static double expectedcases(double value, double C, double kept) { return value * C / kept; }
  // An area's drawn count, as a data set of the model can hold it: no more
  // cases than people.
  static int32_t heldcases(int32_t cases, double population) {
    return std::min(cases, std::max(0, static_cast<int32_t>(population)));
  }

  // The log likelihood of a window with cz of the n cases in the population
  // ez of etot, and that of one common rate.
  static double loglik(int32_t cz, double ez, int32_t n, double etot) { return binloglik(cz, ez, n, etot); }
  static double null(int32_t n, double etot) { return binnull(n, etot); }

  // The mid-p values of the restriction's gate for x cases among the `value`
  // people of an area at the observed data's common `rate`.
  static double commonrate(const Study& study) {
    return static_cast<double>(study.casetotals[0]) / study.baselinetotal;
  }
  static double midp(int32_t x, double value, double rate) {
    return binmidp(x, static_cast<int32_t>(value), rate);
  }
  static double lowmidp(int32_t x, double value, double rate) {
    return binlowmidp(x, static_cast<int32_t>(value), rate);
  }

  // For the pruned search's bound and threshold table: a window holds at
  // least as many people as cases (its population is bounded below by the
  // count) ...
  static constexpr bool kCasesWithinValue = true;
  // ... the slope of the statistic of k of the n cases in the population x of
  // etot, on the high-rate side ...
  static double slope(int32_t k, double x, int32_t n, double etot) {
    return std::log(1.0 - static_cast<double>(k) / x) -
           std::log(1.0 - static_cast<double>(n - k) / (etot - x));
  }
  // ... and no first guess of the threshold's population: the search halves.
  static void thresholdguess(int32_t, int32_t, double, double, double, double, double, double&) {}
};

}  // namespace qv
