// Monte Carlo replicates: SIMCOUNT case vectors drawn under the null hypothesis.
#include "random/replicates.h"

#include <algorithm>
#include <cstdint>

namespace qv {

namespace {

// A population truncated toward zero to a 32-bit integer. Populations of
// 2^31 - 1 or more never get this far; hugely negative ones saturate.
int32_t truncpop(double x) {
  if (x <= -2147483648.0) return INT32_MIN;
  if (x >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(x);
}

// Area shares for the multinomial draws; excluded areas get 0.
void fillshares(Study& study) {
  for (int32_t i = 0; i < study.N; ++i)
    study.cellprobs[i] = study.baseline[i] > 0.0 ? study.baseline[i] / study.baselinetotal : 0.0;
}

}  // namespace

ReplicateDraws::ReplicateDraws(const Config& config, Study& study)
    : config_(config), study_(study), simcount_(config.simcount) {
  // The first draw installs the constants and the default seeds; the stream
  // then starts 2^seed steps further on (one step for a seed <= 0).
  (void)nxtint(rng_);
  advnst(rng_, config.seed);
  if (config.replicates == ReplicateKind::Multinomial) {
    // The draws end at the last area with a positive share; the areas after
    // it (excluded ones) get 0, and with a single such area it takes every
    // case without a draw.
    if (simcount_ > 0) {
      fillshares(study);
      for (int32_t i = 0; i < study.N; ++i)
        if (study.cellprobs[i] > 0.0) last_ = i + 1;
    }
  } else if (config.model == Model::Binomial) {
    share_ = static_cast<float>(static_cast<double>(study.casetotals[0]) / study.baselinetotal);
  }
}

void ReplicateDraws::next() {
  Study& study = study_;
  const int32_t N = study.N;
  const int32_t n0 = study.casetotals[0];
  const int32_t j = ++drawn_;
  if (config_.replicates == ReplicateKind::Multinomial) {
    // Multinomial replicates: the observed total spread over the areas.
    std::fill(study.multinomialdraw.begin(), study.multinomialdraw.end(), 0);
    if (last_ > 1) {
      genmul(rng_, n0, study.cellprobs.data(), last_, study.multinomialdraw.data());
    } else {
      study.multinomialdraw[0] = n0;
    }
    if (config_.model == Model::Poisson) {
      for (int32_t i = 0; i < N; ++i) study.casesrow(i)[j] = study.multinomialdraw[i];
      study.casetotals[j] = n0;
    } else {
      // An area cannot have more cases than people.
      int64_t total = 0;
      for (int32_t i = 0; i < N; ++i) {
        int32_t count = study.multinomialdraw[i];
        if (static_cast<double>(count) > study.baseline[i]) {
          count = truncpop(study.baseline[i]);
          if (count < 0) count = 0;
        }
        study.casesrow(i)[j] = count;
        total += count;
      }
      study.casetotals[j] = static_cast<int32_t>(total);
    }
    return;
  }
  int64_t total = 0;
  if (config_.model == Model::Poisson) {
    // Independent Poisson numbers; areas without a positive expected count draw nothing.
    for (int32_t i = 0; i < N; ++i) {
      int32_t count = 0;
      if (study.baseline[i] > 0.0) count = poivar(rng_, static_cast<float>(study.baseline[i]));
      study.casesrow(i)[j] = count;
      total += count;
    }
  } else {
    // Independent binomial numbers with the overall case proportion.
    for (int32_t i = 0; i < N; ++i) {
      const int32_t count = binvar(rng_, truncpop(study.baseline[i]), share_);
      study.casesrow(i)[j] = count;
      total += count;
    }
  }
  study.casetotals[j] = static_cast<int32_t>(total);
  if (study.casetotals[j] > study.casetotalmax) study.casetotalmax = study.casetotals[j];
}

void makereplicates(const Config& config, Study& study) {
  ReplicateDraws draws(config, study);
  while (!draws.done()) draws.next();
}

}  // namespace qv
