// Power evaluation: how likely a scan is to find a cluster of given relative
// risks. The null replicates of an ordinary run give the critical values;
// `sets` data sets drawn under the alternative are each scanned for their most
// likely cluster, which is compared with the critical values and with the
// true cluster.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/session.h"

namespace qv {

struct PowerResult {
  int32_t sets = 0;
  double critical05 = 0, critical01 = 0;  // of the null run
  // The share of the alternative data sets whose maximum statistic exceeds
  // (strictly) the critical value at 0.05 and at 0.01.
  double power05 = 0, power01 = 0;
  // Over every alternative set: the share of the true cluster's expected
  // cases inside the most likely cluster found (sensitivity) and the share of
  // that cluster's expected cases inside the true one (positive predictive
  // value); a set without a cluster counts 0 for both. NaN without a true
  // cluster (every relative risk 1: the powers are then the test's levels).
  double sensitivity = 0, ppv = 0;
  // Standard errors: sqrt(p (1 - p) / sets) for the powers, the sample
  // standard deviation / sqrt(sets) for the means.
  double power05se = 0, power01se = 0, sensitivityse = 0, ppvse = 0;
  std::vector<double> maxima;  // the maximum statistic of each alternative set
};

// Runs `scan` with its configuration (the null run), then draws `sets` data
// sets under the alternative and scans each: multinomial counts of the
// scanned areas' case total over the shares value_i x relativerisk[i]
// (value: the expected count, or the population under the binomial model,
// whose counts are then capped at the population as the null replicates
// are); excluded areas keep their counts. The draws come from the
// generator's second virtual generator, started from RANSEED, so that they
// are independent of the null replicates and the same for the same seed.
// The true cluster: the areas with a relative risk other than 1.
// Errors: a relative risk for every area, each finite and not negative, with
// a positive share in all (RunError of kind Setting, code 1); `sets` at least 1.
PowerResult powerscan(Scan& scan, const std::vector<double>& relativerisk, int32_t sets,
                      const std::atomic<bool>* stop = nullptr);

// The part of powerscan() after the null run, for a caller that has made that
// run itself: `null` is the result of a run of `config` (as validated) over
// `study`, whose area table and adjacency are read (the run's marks and
// replicates are not); `load` is handed to the scans of the alternative sets.
// The same study, configuration and relative risks give the figures of
// powerscan() bit for bit. `onset`, when set, is called before the scan of each
// alternative set (0 .. sets - 1), from the calling thread. Errors as powerscan().
PowerResult poweralternatives(const Study& study, const Config& config, const LoadOptions& load,
                              const RunResult& null, const std::vector<double>& relativerisk, int32_t sets,
                              const std::atomic<bool>* stop = nullptr,
                              const std::function<void(int32_t set)>& onset = {});

}  // namespace qv
