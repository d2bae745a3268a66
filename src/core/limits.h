// The limits of a study and of a run, each written once: the readers of the
// input files, the study from arrays, the settings and the engine's pruned
// search take them from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/areaindex.h"

namespace qv {

// The most areas a case file may list for the parameter-file program (its
// message names the number): the files keep the limit they always had, however
// wide an area position is.
inline constexpr int32_t kMaxFileAreas = 32767;

// The most areas a study from arrays may hold: positions are AreaIndex values,
// N - 1 at most, and N itself is an int32_t.
inline constexpr int64_t kMaxStudyAreas = std::numeric_limits<AreaIndex>::max() < INT32_MAX - 1
                                              ? std::numeric_limits<AreaIndex>::max()
                                              : INT32_MAX - 1;

// The longest area name, in characters (names fit a 128-byte buffer).
inline constexpr size_t kMaxNameLength = 127;

// An area's population (or expected count) lies below this.
inline constexpr double kMaxPopulation = 2147483647.0;

// The most cases a study may hold in total, so that no replicate's total
// overflows a 32-bit count.
inline constexpr int64_t kMaxCaseTotal = int64_t{1} << 30;

// SIMCOUNT lies below this.
inline constexpr int32_t kSimcountLimit = 1000000;

// The most areas a candidate prefix may hold for the pruned search's 64-bit
// masks, and so the largest CLUSTERSIZE the pruned search takes.
inline constexpr int32_t kPruneMaxAreas = 64;

}  // namespace qv
