// The areas of a map simplified for drawing as one coverage: every stretch
// of boundary between two junctions (points where three or more areas meet,
// or where a boundary branches) is simplified once, so that two neighbours
// keep identical shared edges, with no gap or overlap between them.
#pragma once

#include <cstdint>
#include <vector>

#include "mapmodel.h"

namespace qvtools {

struct GridPt {
  int32_t x = 0, y = 0;
  bool operator==(const GridPt& o) const { return x == o.x && y == o.y; }
};
using GridRing = std::vector<GridPt>;  // closed implicitly: the last point joins the first

struct SimplifiedCoverage {
  std::vector<std::vector<GridRing>> areas;  // per area, its rings (outer rings and holes alike)
  double tolerance = 0;                      // the tolerance used, in grid units
  std::size_t points = 0;                    // the points of every ring
};

// The rings of `areas` (each an area's polygons, in any plane) on a grid of
// `unit` (coordinates divided by it and rounded), simplified by Douglas and
// Peucker's rule within `tolerance` grid units per shared stretch. When more
// than `budget` points remain, the tolerance is doubled until they fit. A
// ring that would shrink below three points is dropped, unless it is the
// last of its area, which then keeps its rings as rounded (such an area is
// smaller than the tolerance).
SimplifiedCoverage simplifycoverage(const std::vector<const std::vector<Polygon>*>& areas, double unit,
                                    double tolerance, std::size_t budget);

// From this many areas on, a map with a layer draws its areas from one
// simplified coverage in the SVG and PDF pictures and in the HTML report
// (the PNG keeps the full geometry). QORVEX_MAP_COMPACT_AREAS sets another
// count, for the tests of small maps drawn this way.
inline constexpr std::size_t compactareas = 2000;
bool compactmap(const Study& st);

// Pixels per grid unit of the coverage of a study.
inline constexpr double compactunit = 0.1;

// The study's areas in layout pixels on the grid of compactunit, simplified
// within a quarter of a pixel (more if the points would pass 1.5 million);
// made once per study.
const SimplifiedCoverage& studycoverage(const Study& st);

}  // namespace qvtools
