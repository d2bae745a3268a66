// The grid behind the distance order: cells searched ring by ring around the
// centre's cell until the areas outside cannot come among the first m.
#include "engine/nearest.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

int32_t cellindex(double x, double origin, double cell, int32_t cells) {
  const double f = std::floor((x - origin) / cell);
  if (!(f >= 0)) return 0;
  if (f >= cells - 1) return cells - 1;
  return static_cast<int32_t>(f);
}

}  // namespace

void buildnearest(const Config& config, const Study& study, const std::vector<double>& unit,
                  NearestIndex& index) {
  index = NearestIndex{};
  const int32_t N = study.N;
  if (N < 2) return;
  const bool sphere = config.metric != Metric::Planar;
  if (sphere &&
      (!(config.radius >= 1e-100 && config.radius <= 1e100) || unit.size() != 3 * static_cast<size_t>(N)))
    return;
  const int dim = sphere ? 3 : 2;
  std::vector<double> point(static_cast<size_t>(dim) * N);
  for (int32_t a = 0; a < N; ++a) {
    double* p = point.data() + static_cast<size_t>(dim) * a;
    if (sphere) {
      for (int k = 0; k < 3; ++k) p[k] = unit[3 * static_cast<size_t>(a) + k];
    } else {
      // The order of areadist: longitude first.
      p[0] = study.area[a].longitude;
      p[1] = study.area[a].latitude;
    }
  }
  double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  double maxabs = 0;
  for (int k = 0; k < dim; ++k) {
    lo[k] = hi[k] = point[k];
    for (int32_t a = 0; a < N; ++a) {
      const double v = point[static_cast<size_t>(dim) * a + k];
      if (!std::isfinite(v)) return;
      lo[k] = std::min(lo[k], v);
      hi[k] = std::max(hi[k], v);
      maxabs = std::max(maxabs, std::fabs(v));
    }
  }
  // Squares of the coordinates must stay far from overflow and underflow.
  if (maxabs > 1e100) return;
  double extent[3] = {0, 0, 0};
  for (int k = 0; k < dim; ++k) extent[k] = hi[k] - lo[k];
  std::sort(extent, extent + dim, std::greater<double>());
  if (!(extent[0] > 1e-100)) return;  // one point: nothing to narrow
  // About two areas per cell over the two widest extents.
  const double target = std::max(1.0, N / 2.0);
  double cell = extent[1] > 0 ? std::sqrt(extent[0] * extent[1] / target) : extent[0] / target;
  if (!(cell > 0) || !std::isfinite(cell)) return;
  const double maxcells = 8.0 * N + 64;
  int32_t cells[3] = {1, 1, 1};
  for (;;) {
    double total = 1;
    for (int k = 0; k < dim; ++k) total *= std::floor((hi[k] - lo[k]) / cell) + 1;
    if (total <= maxcells) {
      for (int k = 0; k < dim; ++k) cells[k] = static_cast<int32_t>(std::floor((hi[k] - lo[k]) / cell) + 1);
      break;
    }
    cell *= 1.25;
  }
  // Rounding in (x - origin) / cell can move a point across a cell boundary by
  // this many cells; a point outside the cells searched is at least the
  // searched rings' width minus twice this away.
  int32_t widest = std::max(cells[0], std::max(cells[1], cells[2]));
  const double shift = 1e-6 + 8 * kEps * (maxabs / cell + widest);
  if (shift > 0.05) return;

  index.dim = dim;
  index.cell = cell;
  for (int k = 0; k < 3; ++k) {
    index.origin[k] = k < dim ? lo[k] : 0;
    index.cells[k] = cells[k];
  }
  index.slack = 2 * shift;
  const size_t ncells = static_cast<size_t>(cells[0]) * cells[1] * cells[2];
  index.cellof.resize(N);
  index.start.assign(ncells + 1, 0);
  for (int32_t a = 0; a < N; ++a) {
    const double* p = point.data() + static_cast<size_t>(dim) * a;
    size_t c = 0;
    for (int k = dim - 1; k >= 0; --k) c = c * cells[k] + cellindex(p[k], lo[k], cell, cells[k]);
    index.cellof[a] = static_cast<int32_t>(c);
    ++index.start[c + 1];
  }
  for (size_t c = 0; c < ncells; ++c) index.start[c + 1] += index.start[c];
  index.items.resize(N);
  std::vector<uint32_t> fill(index.start.begin(), index.start.end() - 1);
  for (int32_t a = 0; a < N; ++a) index.items[fill[index.cellof[a]]++] = a;
  index.point = std::move(point);
}

bool nearestcandidates(const NearestIndex& index, int32_t centre, int32_t m, std::vector<int32_t>& out,
                       std::vector<double>& key) {
  const int dim = index.dim;
  if (dim == 0) return false;
  const int32_t N = static_cast<int32_t>(index.cellof.size());
  if (m >= N || m < 1) return false;
  out.clear();
  key.clear();
  const double* pts = index.point.data();
  const double* pc = pts + static_cast<size_t>(dim) * centre;
  int32_t at[3] = {0, 0, 0};
  {
    int32_t c = index.cellof[centre];
    for (int k = 0; k < dim; ++k) {
      at[k] = c % index.cells[k];
      c /= index.cells[k];
    }
  }
  // The stand-in key: smaller is nearer, and the exact distance never
  // decreases as the key grows.
  auto addcell = [&](int32_t x, int32_t y, int32_t z) {
    const size_t c = (static_cast<size_t>(z) * index.cells[1] + y) * index.cells[0] + x;
    for (uint32_t e = index.start[c]; e < index.start[c + 1]; ++e) {
      const int32_t a = index.items[e];
      const double* p = pts + static_cast<size_t>(dim) * a;
      double k;
      if (dim == 2) {
        const double dx = pc[0] - p[0];
        const double dy = pc[1] - p[1];
        k = dx * dx + dy * dy;
      } else {
        k = -(pc[0] * p[0] + pc[1] * p[1] + pc[2] * p[2]);
      }
      out.push_back(a);
      key.push_back(k);
    }
  };
  std::vector<double> kth;
  for (int32_t r = 0;; ++r) {
    int32_t lo[3], hi[3];
    bool whole = true;
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::max(0, at[k] - r);
      hi[k] = std::min(index.cells[k] - 1, at[k] + r);
      if (lo[k] > 0 || hi[k] < index.cells[k] - 1) whole = false;
    }
    // The cells at ring distance r (the largest axis offset is exactly r).
    for (int32_t z = lo[2]; z <= hi[2]; ++z) {
      const bool zedge = (z - at[2] == r || at[2] - z == r) && dim == 3;
      for (int32_t y = lo[1]; y <= hi[1]; ++y) {
        const bool yedge = zedge || y - at[1] == r || at[1] - y == r;
        if (yedge) {
          for (int32_t x = lo[0]; x <= hi[0]; ++x) addcell(x, y, z);
        } else {
          if (at[0] - r >= 0) addcell(at[0] - r, y, z);
          if (r > 0 && at[0] + r < index.cells[0]) addcell(at[0] + r, y, z);
        }
      }
    }
    if (whole) return true;
    if (static_cast<int32_t>(out.size()) < m) continue;
    // Any area outside the searched cells lies at least this far away.
    const double reach = (r - index.slack) * index.cell;
    if (!(reach > 0)) continue;
    kth.assign(key.begin(), key.end());
    std::nth_element(kth.begin(), kth.begin() + (m - 1), kth.end());
    const double km = kth[m - 1];
    const double reach2 = reach * reach;
    if (dim == 2) {
      if (km * (1 + 1e-9) < reach2 * (1 - 1e-9)) return true;
    } else {
      const double s = -km;
      if (s > -0.5 && s > 1 - reach2 / 2 + 1e-11) return true;
    }
  }
}

}  // namespace qv
