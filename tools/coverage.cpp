/*
 * Reduces the boundaries of neighbouring areas to fewer points while the edges they share stay
 * identical. Points are rounded to an integer grid and numbered, so that a shared point is one
 * number in every ring; rings are then cut at junctions into stretches, and each stretch is
 * simplified once per tolerance and reused by the ring on its other side. The whole pass is
 * repeated with a doubled tolerance while too many points remain. For a study, the areas are first
 * mapped to layout pixels, and the result is cached in the study itself.
 */
#include "coverage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

namespace qvtools {

namespace {

// The casts to uint32_t keep a negative y from sign-extending into the half that holds x: (-1, 2)
// becomes 0xffffffff00000002.
uint64_t pointkey(GridPt p) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(p.x)) << 32) | static_cast<uint32_t>(p.y);
}

// The order counts: (3, 7) and (7, 3) give different keys. Callers put the numbers in a fixed
// order first where direction must not matter.
uint64_t pairkey(int a, int b) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
}

// Douglas-Peucker over pts[first..last] (both kept), marking the kept points.
void douglaspeucker(const std::vector<GridPt>& pts, std::size_t first, std::size_t last, double tol,
                    std::vector<char>& keep) {
  // Spans still to be examined wait on this explicit stack, so a long boundary does not deepen the
  // call stack.
  std::vector<std::pair<std::size_t, std::size_t>> stack{{first, last}};
  while (!stack.empty()) {
    auto [a, b] = stack.back();
    stack.pop_back();
    if (b <= a + 1) continue;
    const double ax = pts[a].x, ay = pts[a].y, dx = pts[b].x - ax, dy = pts[b].y - ay;
    const double len = std::hypot(dx, dy);
    double worst = -1;
    std::size_t at = a;
    for (std::size_t k = a + 1; k < b; ++k) {
      const double px = pts[k].x - ax, py = pts[k].y - ay;
      // The cross product over the chord's length is the distance to the line through a and b. For
      // a chord from (0,0) to (10,0) and a point (4,3) it is |4*0 - 3*10| / 10 = 3, which a
      // tolerance of 2.5 keeps. When both ends coincide there is no line, so the distance to that
      // point is used.
      const double d = len > 0 ? std::fabs(px * dy - py * dx) / len : std::hypot(px, py);
      if (d > worst) {
        worst = d;
        at = k;
      }
    }
    if (worst > tol) {
      keep[at] = 1;
      stack.push_back({a, at});
      stack.push_back({at, b});
    }
  }
}

// A stretch simplified: its end points stay; a closed one (first == last)
// keeps its point farthest from the ends too, so that it stays a ring.
std::vector<int> simplifystretch(const std::vector<int>& ids, const std::vector<GridPt>& at, double tol) {
  std::vector<GridPt> pts(ids.size());
  for (std::size_t k = 0; k < ids.size(); ++k) pts[k] = at[ids[k]];
  std::vector<char> keep(ids.size(), 0);
  keep.front() = keep.back() = 1;
  const std::size_t last = ids.size() - 1;
  // A closed stretch has no chord to measure from, so it is split at its farthest point and both
  // halves are simplified as open ones.
  if (ids.front() == ids.back()) {
    std::size_t far = 0;
    double best = -1;
    for (std::size_t k = 1; k < last; ++k) {
      const double d = std::hypot(pts[k].x - pts[0].x, pts[k].y - pts[0].y);
      if (d > best) {
        best = d;
        far = k;
      }
    }
    if (far > 0) {
      keep[far] = 1;
      douglaspeucker(pts, 0, far, tol, keep);
      douglaspeucker(pts, far, last, tol, keep);
    }
  } else {
    douglaspeucker(pts, 0, last, tol, keep);
  }
  std::vector<int> out;
  for (std::size_t k = 0; k < ids.size(); ++k)
    if (keep[k]) out.push_back(ids[k]);
  return out;
}

}  // namespace

SimplifiedCoverage simplifycoverage(const std::vector<const std::vector<Polygon>*>& areas, double unit,
                                    double tolerance, std::size_t budget) {
  // Every ring on the grid, its points numbered: a point that two rings
  // share gets one number.
  std::unordered_map<uint64_t, int> number;
  std::vector<GridPt> at;
  std::vector<std::vector<std::vector<int>>> rings(areas.size());
  for (std::size_t i = 0; i < areas.size(); ++i)
    for (const Polygon& poly : *areas[i])
      for (const Ring& r : poly) {
        std::vector<int> ids;
        for (const Pt& p : r) {
          // With a unit of 0.1, a coordinate of 12.34 becomes 123. The rounded value has to fit in
          // 32 bits.
          const GridPt q{static_cast<int32_t>(std::lround(p.x / unit)),
                         static_cast<int32_t>(std::lround(p.y / unit))};
          // The candidate number is the next free index of at; a point seen before keeps its old
          // number and fresh is false.
          auto [it, fresh] = number.emplace(pointkey(q), static_cast<int>(at.size()));
          if (fresh) at.push_back(q);
          // Rounding can put successive points on one grid point; a repeat would be a segment of
          // no length.
          if (ids.empty() || ids.back() != it->second) ids.push_back(it->second);
        }
        while (ids.size() > 1 && ids.back() == ids.front()) ids.pop_back();
        // Rings that rounding leaves with fewer than three points go no further, so an area can
        // end up with no rings.
        if (ids.size() >= 3) rings[i].push_back(std::move(ids));
      }
  number.clear();

  // Junctions: points with other than two distinct neighbours along the
  // boundaries. A ring without one (an island, or a ring that a single
  // neighbour shares whole) gets its lowest-numbered point, the same for
  // every ring that runs through the same points.
  std::vector<uint64_t> segments;
  for (const auto& area : rings)
    for (const auto& r : area)
      for (std::size_t k = 0; k < r.size(); ++k) {
        const int a = r[k], b = r[(k + 1) % r.size()];
        // The smaller number goes first, so an edge that two neighbours walk in opposite
        // directions gives one key and, after the duplicates are removed, counts once in the
        // degrees.
        segments.push_back(pairkey(std::min(a, b), std::max(a, b)));
      }
  std::sort(segments.begin(), segments.end());
  segments.erase(std::unique(segments.begin(), segments.end()), segments.end());
  std::vector<int> degree(at.size(), 0);
  for (uint64_t s : segments) {
    ++degree[s >> 32];
    ++degree[s & 0xffffffffu];
  }
  segments = {};
  std::vector<char> junction(at.size());
  // Where two squares share one edge, its two ends have three neighbours each and become
  // junctions; the other four corners have two and do not.
  for (std::size_t v = 0; v < at.size(); ++v) junction[v] = degree[v] != 2;
  for (const auto& area : rings)
    for (const auto& r : area)
      if (std::none_of(r.begin(), r.end(), [&](int v) { return junction[v]; }))
        junction[*std::min_element(r.begin(), r.end())] = 1;

  SimplifiedCoverage out;
  // Every round starts again from the full rings. Junctions and the rings of tiny areas remain at
  // any tolerance, so the budget may be out of reach; the 1e6 limit ends the loop then. The
  // starting tolerance must be above zero for doubling to raise it.
  for (double tol = tolerance;; tol *= 2) {
    // Each stretch from junction to junction is simplified once, in the
    // direction whose first step is the lower pair of point numbers; the
    // other direction reads it backwards.
    std::unordered_map<uint64_t, std::vector<int>> done;
    out.areas.assign(areas.size(), {});
    out.points = 0;
    out.tolerance = tol;
    std::vector<int> stretch;
    for (std::size_t i = 0; i < rings.size(); ++i) {
      for (const auto& r : rings[i]) {
        const std::size_t m = r.size();
        // Every ring has a junction by now, so this search ends inside the ring.
        std::size_t start = 0;
        while (!junction[r[start]]) ++start;
        GridRing ring;
        for (std::size_t k = 0; k < m;) {
          // Each stretch begins on the junction that ended the one before. In a ring of four with
          // junctions at positions 0 and 2, the stretches are 0,1,2 and 2,3,0.
          stretch.assign(1, r[(start + k) % m]);
          do {
            ++k;
            stretch.push_back(r[(start + k) % m]);
          } while (!junction[stretch.back()]);
          const std::size_t s = stretch.size();
          // Stretch 5,8,9,2 compares (5,8) with (2,9) and is reversed to 2,9,8,5, which is how the
          // neighbour reads it, so both reach the same entry.
          const bool forward =
              std::make_pair(stretch[0], stretch[1]) <= std::make_pair(stretch[s - 1], stretch[s - 2]);
          if (!forward) std::reverse(stretch.begin(), stretch.end());
          // The first two points identify a stretch: points between junctions have just two
          // neighbours, so the path onward is fixed.
          auto it = done.find(pairkey(stretch[0], stretch[1]));
          if (it == done.end())
            it = done.emplace(pairkey(stretch[0], stretch[1]), simplifystretch(stretch, at, tol)).first;
          const std::vector<int>& kept = it->second;
          // The final point is left out in either direction, because the next stretch starts with
          // it.
          if (forward)
            for (std::size_t j = 0; j + 1 < kept.size(); ++j) ring.push_back(at[kept[j]]);
          else
            for (std::size_t j = kept.size() - 1; j > 0; --j) ring.push_back(at[kept[j]]);
        }
        if (ring.size() >= 3) out.areas[i].push_back(std::move(ring));
      }
      if (out.areas[i].empty())
        for (const auto& r : rings[i]) {
          GridRing ring;
          for (int v : r) ring.push_back(at[v]);
          out.areas[i].push_back(std::move(ring));
        }
      for (const GridRing& ring : out.areas[i]) out.points += ring.size();
    }
    if (out.points <= budget || tol > 1e6) return out;
  }
}

// The variable counts only when the whole text parses as a number: 50 replaces the default, while
// an empty value or 50x leaves it. A study without a layer is never compact.
bool compactmap(const Study& st) {
  std::size_t from = compactareas;
  if (const char* v = std::getenv("QORVEX_MAP_COMPACT_AREAS"); v && *v) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (*end == 0) from = static_cast<std::size_t>(n);
  }
  return st.withlayer && st.areas.size() >= from;
}

const SimplifiedCoverage& studycoverage(const Study& st) {
  if (!st.simplified) {
    constexpr double tolerance = 2.5;        // grid units (a quarter of a pixel) at first
    constexpr std::size_t budget = 1500000;  // points of every ring, at most
    std::vector<std::vector<Polygon>> pixels(st.areas.size());
    std::vector<const std::vector<Polygon>*> refs;
    for (std::size_t i = 0; i < st.areas.size(); ++i) {
      for (const Polygon& poly : st.areas[i].polys) {
        Polygon p;
        for (const Ring& r : poly) {
          Ring q;
          q.reserve(r.size());
          for (const Pt& pt : r) q.push_back(st.L.px(pt));
          p.push_back(std::move(q));
        }
        pixels[i].push_back(std::move(p));
      }
      // The pointer stays valid because pixels was given its full size up front and is not
      // resized.
      refs.push_back(&pixels[i]);
    }
    st.simplified =
        std::make_shared<const SimplifiedCoverage>(simplifycoverage(refs, compactunit, tolerance, budget));
  }
  return *st.simplified;
}

}  // namespace qvtools
