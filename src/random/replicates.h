// Monte Carlo replicates: SIMCOUNT case vectors drawn under the null hypothesis.
#pragma once

#include "core/config.h"
#include "study/study.h"

namespace qv {

// Generates replicates 1..simcount of `cases` and `nG` and raises nGmax.
void makereplicates(const Config& config, Study& study);

}  // namespace qv
