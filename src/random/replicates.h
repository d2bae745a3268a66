// Monte Carlo replicates: SIMCOUNT case vectors drawn under the null hypothesis.
#pragma once

#include "core/settings.h"
#include "study/study.h"

namespace qv {

// Generates replicates 1..SIMCOUNT of `cases` and `nG` and raises nGmax.
void makereplicates(const RunSettings& settings, Study& study);

}  // namespace qv
