// Monte Carlo replicates: SIMCOUNT case vectors drawn under the null hypothesis.
#pragma once

#include <cstdint>

#include "core/config.h"
#include "random/ranlib.h"
#include "study/study.h"

namespace qv {

// The replicates drawn one at a time, in the generator's order: each next()
// writes the cases and the total of the following replicate (and raises casetotalmax
// for the independent kinds). Drawing them all gives makereplicates.
class ReplicateDraws {
 public:
  ReplicateDraws(const Config& config, Study& study);
  // The replicates 1..drawn() are there.
  int32_t drawn() const { return drawn_; }
  bool done() const { return drawn_ >= simcount_; }
  // Draws replicate drawn() + 1; only while !done().
  void next();

 private:
  Rng rng_;
  const Config& config_;
  Study& study_;
  int32_t simcount_ = 0;
  int32_t drawn_ = 0;
  int32_t last_ = 0;  // multinomial: the draws end at this area (one past the last positive share)
  float share_ = 0;   // binomial: the overall case proportion
};

// Multinomial replicates keep the observed total, so the largest total (the
// width of the minimum-expected tables) and the evaluation strategy are known
// before any replicate is drawn.
inline bool totalsknown(const Config& config) { return config.replicates == ReplicateKind::Multinomial; }

// Generates replicates 1..simcount of `cases` and `casetotals` and raises casetotalmax.
void makereplicates(const Config& config, Study& study);

}  // namespace qv
