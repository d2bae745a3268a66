// A study given as arrays rather than files: what the case, coordinates and
// neighbour files hold, area by area, with the checks of their readers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "study/study.h"

namespace qv {

// The areas in one order (their positions). The neighbours are compressed
// lists: those of area i are neighbours[offsets[i] .. offsets[i + 1] - 1].
struct StudyInput {
  std::vector<std::string> names;  // 1 to 127 characters, no white space
  std::vector<int32_t> observed;   // observed cases, not negative
  // The population (binomial model) or the expected count (Poisson model); an
  // area whose value is not positive is excluded from the scan.
  std::vector<double> population;
  // The coordinates file's two numbers: latitude and longitude in degrees
  // (Metric::Spherical, on a sphere of `radius`), or two planar coordinates.
  std::vector<double> first;
  std::vector<double> second;
  Metric metric = Metric::Spherical;
  double radius = 6370.0;
  std::vector<int64_t> offsets;     // N + 1 entries, from 0, not decreasing
  std::vector<int32_t> neighbours;  // positions 0 .. N - 1; each pair both ways, none with itself
};

// Checks the input and reads it into the study's area table and adjacency
// (N, area, neighbourcount, neighbours; preparestudy then prepares a run). A neighbour listed
// twice counts once. The failures name the area (its name, or its position
// when the name itself is refused), with the exit codes of the file that
// would hold the value:
//   code 3  "Read Error -- no areas", "Read Error -- more than %lld areas" (a
//           limit of the position type: 2147483646 areas),
//           "Read Error -- case file: %zu observed counts for %d areas" (and
//           populations), "Read Error -- case file: %s has a negative number
//           of cases", "... the cases up to %s exceed 1073741824 in all",
//           "... %s has a population that is not a finite number below 2147483647"
//   code 5  "Read Error -- coordinates: %zu first coordinates for %d areas" (and
//           second), "... area %d has no name", "... area %d has a name of
//           more than 127 characters", "... area %d has white space in its
//           name", "... %s has a coordinate that is not a finite number",
//           "... a radius that is not a positive finite number"
//   code 6  "ErrFile4 -- %zu neighbour offsets for %d areas", "ErrFile4 --
//           neighbour offsets not increasing at %s", "ErrFile4 -- %s lists
//           itself", "ErrFile4 -- %s lists %s but not the reverse"
//   code 14 "ErrFile4ID -- %s lists area %lld, not one of the 0..%d"
void readinput(const StudyInput& input, Study& study);

// The adjacency of the study from neighbour lists (ascending, without
// repeats; the area names must be set): checks that every pair is listed both
// ways, in area order ("ErrFile4 -- %s lists %s but not the reverse", code 6),
// and moves the lists into study.neighbourcount and study.neighbours.
void setadjacency(std::vector<std::vector<AreaIndex>>& lists, Study& study);

}  // namespace qv
