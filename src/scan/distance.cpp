// Distances between areas, the distance order of a centre with its candidate
// prefix length K, and the widest pair of a cluster.
#include "scan/distance.h"

#include <algorithm>
#include <cmath>

#include "driver/fail.h"

namespace qv {

double areadist(const RunSettings& settings, double lon1, double lat1, double lon2, double lat2) {
  if (settings.CARTESIAN == 1) {
    const double dx = lon1 - lon2;
    const double dy = lat1 - lat2;
    return std::sqrt(dx * dx + dy * dy);
  }
  if (lon1 == lon2 && lat1 == lat2) return 0.0;
  const double torad = 0.017453292519943295;
  const double lo1 = lon1 * torad;
  const double la1 = lat1 * torad;
  const double lo2 = lon2 * torad;
  const double la2 = lat2 * torad;
  const double A1 = std::cos(la1) * std::cos(lo1);
  const double B1 = std::cos(la1) * std::sin(lo1);
  const double C1 = std::sin(la1);
  const double A2 = std::cos(la2) * std::cos(lo2);
  const double B2 = std::cos(la2) * std::sin(lo2);
  const double C2 = std::sin(la2);
  double s = A1 * A2 + B1 * B2 + C1 * C2;
  // Rounding can push the cosine of a tiny angle to 1 or beyond, and that of
  // two antipodal points below -1, where the arc cosine is undefined.
  if (s >= 1.0) return 0.0;
  if (s < -1.0) s = -1.0;
  return std::acos(s) * settings.RADIUS;
}

void sortbydist(const RunSettings& settings, const Study& study, SearchState& state, int32_t centre) {
  const int32_t N = study.N;
  const AreaRecord& c = study.area[centre];
  double* dist = state.distance.data();
  for (int32_t a = 0; a < N; ++a) {
    dist[a] = areadist(settings, c.longitude, c.latitude, study.area[a].longitude, study.area[a].latitude);
  }
  int32_t* order = state.area_sorted.data();
  for (int32_t a = 0; a < N; ++a) order[a] = a;
  // The centre first, then ascending distance, then ascending position. A
  // distance that is not a number (never produced for finite coordinates)
  // sorts last, so the order stays a strict weak ordering.
  std::sort(order, order + N, [dist, centre](int32_t x, int32_t y) {
    if (x == y) return false;
    if (x == centre) return true;
    if (y == centre) return false;
    const double dx = dist[x];
    const double dy = dist[y];
    const bool nx = std::isnan(dx);
    const bool ny = std::isnan(dy);
    if (nx != ny) return ny;
    if (!nx) {
      if (dx < dy) return true;
      if (dy < dx) return false;
    }
    return x < y;
  });
  for (int32_t i = 0; i < N; ++i) state.distorder[i] = static_cast<int16_t>(study.area[order[i]].index);
  if (state.distorder[0] != centre) fail(8);

  int32_t count = 0;
  int32_t K = 0;
  while (K < N) {
    if (study.detectedarea[state.distorder[K]] != -1) {
      ++count;
      if (count > settings.CLUSTERSIZE) break;
    }
    ++K;
  }
  state.K = K;
}

double maxdist(const RunSettings& settings, const Study& study, const int16_t* list, int32_t count,
               int32_t& first, int32_t& second) {
  first = list[0];
  second = list[0];
  if (count == 1) return 0.0;
  double best = 0.0;
  for (int32_t i = 0; i < count; ++i) {
    const AreaRecord& p = study.area[list[i]];
    for (int32_t j = 0; j < count; ++j) {
      const AreaRecord& q = study.area[list[j]];
      const double d = areadist(settings, p.longitude, p.latitude, q.longitude, q.latitude);
      if (d > best) {
        best = d;
        first = list[i];
        second = list[j];
      }
    }
  }
  return best;
}

}  // namespace qv
