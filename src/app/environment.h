// The options that the programs take from the environment rather than from the
// parameter file: the engine reads no environment variable itself.
#pragma once

#include "core/config.h"

namespace qv {

// QORVEX_SIMD (scalar, avx2, avx512: the widest SIMD path the scan may use)
// into config.simd, and QORVEX_HARDWARE_THREADS (1..4096: taken as the
// hardware's number of threads, for tests of the thread split on small
// machines) into config.hardwarethreads, and QORVEX_SEARCH (full: every
// flexible window formed, without the bound's cuts) into config.prune. Unset
// or unknown values leave the defaults.
void environmentoptions(Config& config);

}  // namespace qv
