// Distances between areas, the distance order of a centre with its candidate
// prefix length K, and the widest pair of a cluster.
#include "engine/distance.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/error.h"
#include "engine/nearest.h"

namespace qv {

void unitvector(double lon, double lat, double* out) {
  const double torad = 0.017453292519943295;
  const double lo = lon * torad;
  const double la = lat * torad;
  out[0] = std::cos(la) * std::cos(lo);
  out[1] = std::cos(la) * std::sin(lo);
  out[2] = std::sin(la);
}

namespace {

// The great-circle distance from the unit vectors of the two points.
double arcdist(const RunSettings& settings, const double* u1, const double* u2) {
  double s = u1[0] * u2[0] + u1[1] * u2[1] + u1[2] * u2[2];
  // Rounding can push the cosine of a tiny angle to 1 or beyond, and that of
  // two antipodal points below -1, where the arc cosine is undefined.
  if (s >= 1.0) return 0.0;
  if (s < -1.0) s = -1.0;
  return std::acos(s) * settings.RADIUS;
}

}  // namespace

double areadist(const RunSettings& settings, double lon1, double lat1, double lon2, double lat2) {
  if (settings.CARTESIAN == 1) {
    const double dx = lon1 - lon2;
    const double dy = lat1 - lat2;
    return std::sqrt(dx * dx + dy * dy);
  }
  if (lon1 == lon2 && lat1 == lat2) return 0.0;
  double u1[3];
  double u2[3];
  unitvector(lon1, lat1, u1);
  unitvector(lon2, lat2, u2);
  return arcdist(settings, u1, u2);
}

namespace {

// Prefix entries kept at most, over all centres.
constexpr size_t kMaxKeptOrders = size_t{1} << 24;

// The kept candidate prefix of the centre, when there is one.
bool keptorder(const Study& study, SearchState& state, int32_t centre) {
  if (!state.keeporders || state.orderK.size() != static_cast<size_t>(study.N)) return false;
  const int32_t K = state.orderK[centre];
  if (K < 0) return false;
  std::copy_n(state.orders.begin() + state.orderat[centre], K, state.distorder.begin());
  state.K = K;
  return true;
}

// Keeps the prefix of the centre, one after the other: the kept entries add up
// to the prefix lengths, not to N times the longest one.
void keeporder(const RunSettings&, const Study& study, SearchState& state, int32_t centre) {
  if (!state.keeporders) return;
  const size_t N = static_cast<size_t>(study.N);
  try {
    if (state.orderK.size() != N) {
      state.orderK.assign(N, -1);
      state.orderat.assign(N, 0);
      state.orders.clear();
    }
    if (state.orderK[centre] >= 0) return;
    const size_t K = static_cast<size_t>(state.K);
    if (state.orders.size() + K > kMaxKeptOrders) return;
    state.orderat[centre] = static_cast<int64_t>(state.orders.size());
    state.orders.insert(state.orders.end(), state.distorder.begin(), state.distorder.begin() + K);
    state.orderK[centre] = state.K;
  } catch (const std::bad_alloc&) {
    state.keeporders = false;
    state.orders.clear();
    state.orderK.clear();
    state.orderat.clear();
  }
}

}  // namespace

void sortbydist(const RunSettings& settings, const Study& study, SearchState& state, int32_t centre) {
  if (keptorder(study, state, centre)) return;
  const int32_t N = study.N;
  const AreaRecord& c = study.area[centre];
  double* dist = state.distance.data();
  const bool unitvectors = settings.CARTESIAN != 1 && state.unit.size() == 3 * static_cast<size_t>(N);
  // The same values as areadist, with the unit vectors formed once per run.
  auto distanceto = [&](int32_t a) {
    const AreaRecord& p = study.area[a];
    if (unitvectors) {
      const double* u = state.unit.data();
      return (c.longitude == p.longitude && c.latitude == p.latitude)
                 ? 0.0
                 : arcdist(settings, u + 3 * static_cast<size_t>(centre), u + 3 * static_cast<size_t>(a));
    }
    return areadist(settings, c.longitude, c.latitude, p.longitude, p.latitude);
  };
  // The centre first, then ascending distance, then ascending position. A
  // distance that is not a number (never produced for finite coordinates)
  // sorts last, so the order is a strict total order and any prefix of it
  // can be selected and sorted alone.
  auto before = [dist, centre](int32_t x, int32_t y) {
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
  };
  // K stops before the (CLUSTERSIZE + 1)-th area that is not excluded, which
  // lies among the first CLUSTERSIZE + nexcluded + 1 entries.
  const int64_t need = static_cast<int64_t>(settings.CLUSTERSIZE) + study.nexcluded + 1;
  auto prefixlength = [&](int32_t sorted) {
    int32_t count = 0;
    int32_t K = 0;
    while (K < sorted) {
      if (study.detectedarea[state.distorder[K]] != -1) {
        ++count;
        if (count > settings.CLUSTERSIZE) break;
      }
      ++K;
    }
    return K;
  };

  // The grid hands out a few areas that surely hold the first `need`; only
  // their distances are computed and only they are ordered.
  if (need < N && nearestcandidates(state.nearest, centre, static_cast<int32_t>(need), state.nearby, state.nearkey)) {
    std::vector<int32_t>& near = state.nearby;
    for (int32_t a : near) dist[a] = distanceto(a);
    const int32_t sorted = static_cast<int32_t>(need);
    std::nth_element(near.begin(), near.begin() + sorted, near.end(), before);
    std::sort(near.begin(), near.begin() + sorted, before);
    for (int32_t i = 0; i < sorted; ++i) state.distorder[i] = static_cast<int16_t>(study.area[near[i]].index);
    if (state.distorder[0] != centre) fail(8);
    const int32_t K = prefixlength(sorted);
    if (K < sorted) {
      state.K = K;
      keeporder(settings, study, state, centre);
      return;
    }
  }

  for (int32_t a = 0; a < N; ++a) dist[a] = distanceto(a);
  int32_t* order = state.area_sorted.data();
  for (int32_t a = 0; a < N; ++a) order[a] = a;
  int32_t sorted = N;
  if (need < N) {
    sorted = static_cast<int32_t>(need);
    std::nth_element(order, order + sorted, order + N, before);
    std::sort(order, order + sorted, before);
  } else {
    std::sort(order, order + N, before);
  }
  for (int32_t i = 0; i < N; ++i) state.distorder[i] = static_cast<int16_t>(study.area[order[i]].index);
  if (state.distorder[0] != centre) fail(8);

  int32_t K = prefixlength(N);
  if (K >= sorted && sorted < N) {
    // More excluded areas than counted: order everything.
    std::sort(order, order + N, before);
    for (int32_t i = 0; i < N; ++i) state.distorder[i] = static_cast<int16_t>(study.area[order[i]].index);
    K = prefixlength(N);
  }
  state.K = K;
  keeporder(settings, study, state, centre);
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
