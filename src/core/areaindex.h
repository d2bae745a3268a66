// The type of an area's position (0 .. N - 1) wherever the engine stores one:
// windows, neighbour lists, distance orders, candidate stacks, kept clusters.
#pragma once

#include <cstdint>

namespace qv {

// Wide enough for any map that memory allows; the readers of the parameter
// file keep their own limit (kMaxFileAreas, core/limits.h).
using AreaIndex = int32_t;

}  // namespace qv
