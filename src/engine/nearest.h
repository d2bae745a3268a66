// A uniform grid over the area coordinates that finds, for a centre, a small
// set of areas sure to hold its first m areas in the distance order, so the
// order needs neither all N distances nor a sort of all N areas.
//
// The grid only narrows the search: it works on a monotone stand-in for the
// distance (the squared planar distance, or the cosine sum of the unit vectors
// on the sphere) and stops only when every area outside the cells searched so
// far is, with a safety margin for rounding, strictly farther than the m-th
// nearest area found. The caller then computes the exact distances of the
// areas found and orders them by the usual rule (ascending distance, equal
// distances in ascending position, the centre first), which gives exactly the
// prefix that ordering all N areas would give.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.h"
#include "study/study.h"

namespace qv {

struct NearestIndex {
  int dim = 0;                   // 0: no index (use all areas), 2 planar, 3 unit vectors
  double origin[3] = {0, 0, 0};  // lower corner of the grid
  double cell = 0;               // cell edge
  int32_t cells[3] = {1, 1, 1};  // cells along each axis
  double slack = 0;              // cells that rounding may shift a point by, doubled
  std::vector<uint32_t> start;   // first entry of each cell in `items`, one more at the end
  std::vector<int32_t> items;    // area positions, cell by cell
  std::vector<int32_t> cellof;   // cell of each area
  std::vector<double> point;     // dim coordinates of each area
};

// Builds the grid for the study. `unit` holds the unit vectors of the areas
// (3 per area) for spherical coordinates and is not read for planar ones. The
// index stays empty (dim 0) where its bound could not be trusted: a single
// point, coordinates too large or too spread for the margin, a radius of the
// Earth that is not a positive finite number.
void buildnearest(const Config& config, const Study& study, const std::vector<double>& unit,
                  NearestIndex& index);

// Puts into `out` a set of area positions that holds the first m areas of the
// distance order of `centre` (the centre among them). False when the index is
// empty or m is not below N: the caller then orders all areas. `key` is work
// space.
bool nearestcandidates(const NearestIndex& index, int32_t centre, int32_t m, std::vector<int32_t>& out,
                       std::vector<double>& key);

}  // namespace qv
