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
double arcdist(const Config& config, const double* u1, const double* u2) {
  double s = u1[0] * u2[0] + u1[1] * u2[1] + u1[2] * u2[2];
  // Rounding can push the cosine of a tiny angle to 1 or beyond, and that of
  // two antipodal points below -1, where the arc cosine is undefined.
  if (s >= 1.0) return 0.0;
  if (s < -1.0) s = -1.0;
  return std::acos(s) * config.radius;
}

}  // namespace

double areadist(const Config& config, double lon1, double lat1, double lon2, double lat2) {
  if (config.metric == Metric::Planar) {
    const double dx = lon1 - lon2;
    const double dy = lat1 - lat2;
    return std::sqrt(dx * dx + dy * dy);
  }
  if (lon1 == lon2 && lat1 == lat2) return 0.0;
  double u1[3];
  double u2[3];
  unitvector(lon1, lat1, u1);
  unitvector(lon2, lat2, u2);
  return arcdist(config, u1, u2);
}

namespace {

// Prefix entries kept at most, over all centres.
constexpr size_t kMaxKeptOrders = size_t{1} << 24;

// The kept candidate prefix of the centre, when there is one.
bool keptorder(const Study& study, const RunCache& cache, CentreScratch& sc, int32_t centre) {
  if (!cache.keeporders || cache.orderK.size() != static_cast<size_t>(study.N)) return false;
  const int32_t K = cache.orderK[centre];
  if (K < 0) return false;
  std::copy_n(cache.orders.begin() + cache.orderat[centre], K, sc.distorder.begin());
  sc.K = K;
  return true;
}

// Keeps the prefix of the centre, one after the other: the kept entries add up
// to the prefix lengths, not to N times the longest one.
void keeporder(const Study& study, RunCache& cache, const CentreScratch& sc, int32_t centre) {
  if (!cache.keeporders) return;
  const size_t N = static_cast<size_t>(study.N);
  try {
    if (cache.orderK.size() != N) {
      cache.orderK.assign(N, -1);
      cache.orderat.assign(N, 0);
      cache.orders.clear();
    }
    if (cache.orderK[centre] >= 0) return;
    const size_t K = static_cast<size_t>(sc.K);
    if (cache.orders.size() + K > kMaxKeptOrders) return;
    cache.orderat[centre] = static_cast<int64_t>(cache.orders.size());
    cache.orders.insert(cache.orders.end(), sc.distorder.begin(), sc.distorder.begin() + K);
    cache.orderK[centre] = sc.K;
  } catch (const std::bad_alloc&) {
    // Keeping the prefixes only saves time: without the memory, go on without them.
    cache.keeporders = false;
    cache.orders.clear();
    cache.orderK.clear();
    cache.orderat.clear();
  }
}

}  // namespace

void sortbydist(const Config& config, const Study& study, SearchState& state, int32_t centre) {
  CentreScratch& sc = state.scratch;
  if (keptorder(study, state.cache, sc, centre)) return;
  const int32_t N = study.N;
  const AreaRecord& c = study.area[centre];
  double* dist = sc.distance.data();
  const bool unitvectors =
      config.metric != Metric::Planar && state.cache.unit.size() == 3 * static_cast<size_t>(N);
  // The same values as areadist, with the unit vectors formed once per run.
  auto distanceto = [&](int32_t a) {
    const AreaRecord& p = study.area[a];
    if (unitvectors) {
      const double* u = state.cache.unit.data();
      return (c.longitude == p.longitude && c.latitude == p.latitude)
                 ? 0.0
                 : arcdist(config, u + 3 * static_cast<size_t>(centre), u + 3 * static_cast<size_t>(a));
    }
    return areadist(config, c.longitude, c.latitude, p.longitude, p.latitude);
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
  const int64_t need = static_cast<int64_t>(config.clustersize) + study.nexcluded + 1;
  auto prefixlength = [&](int32_t sorted) {
    int32_t count = 0;
    int32_t K = 0;
    while (K < sorted) {
      if (study.areastate[sc.distorder[K]] != AreaState::Excluded) {
        ++count;
        if (count > config.clustersize) break;
      }
      ++K;
    }
    return K;
  };

  // The grid hands out a few areas that surely hold the first `need`; only
  // their distances are computed and only they are ordered.
  if (need < N &&
      nearestcandidates(state.cache.nearest, centre, static_cast<int32_t>(need), sc.nearby, sc.nearkey)) {
    std::vector<int32_t>& near = sc.nearby;
    for (int32_t a : near) dist[a] = distanceto(a);
    const int32_t sorted = static_cast<int32_t>(need);
    std::nth_element(near.begin(), near.begin() + sorted, near.end(), before);
    std::sort(near.begin(), near.begin() + sorted, before);
    for (int32_t i = 0; i < sorted; ++i) sc.distorder[i] = static_cast<AreaIndex>(study.area[near[i]].index);
    internalcheck(sc.distorder[0] == centre, "the distance order does not start at its centre");
    const int32_t K = prefixlength(sorted);
    if (K < sorted) {
      sc.K = K;
      keeporder(study, state.cache, sc, centre);
      return;
    }
  }

  for (int32_t a = 0; a < N; ++a) dist[a] = distanceto(a);
  int32_t* order = sc.bydistance.data();
  for (int32_t a = 0; a < N; ++a) order[a] = a;
  int32_t sorted = N;
  if (need < N) {
    sorted = static_cast<int32_t>(need);
    std::nth_element(order, order + sorted, order + N, before);
    std::sort(order, order + sorted, before);
  } else {
    std::sort(order, order + N, before);
  }
  for (int32_t i = 0; i < N; ++i) sc.distorder[i] = static_cast<AreaIndex>(study.area[order[i]].index);
  internalcheck(sc.distorder[0] == centre, "the distance order does not start at its centre");

  int32_t K = prefixlength(N);
  if (K >= sorted && sorted < N) {
    // More excluded areas than counted: order everything.
    std::sort(order, order + N, before);
    for (int32_t i = 0; i < N; ++i) sc.distorder[i] = static_cast<AreaIndex>(study.area[order[i]].index);
    K = prefixlength(N);
  }
  sc.K = K;
  keeporder(study, state.cache, sc, centre);
}

double maxdist(const Config& config, const Study& study, const AreaIndex* list, int32_t count, int32_t& first,
               int32_t& second) {
  first = list[0];
  second = list[0];
  if (count == 1) return 0.0;
  double best = 0.0;
  for (int32_t i = 0; i < count; ++i) {
    const AreaRecord& p = study.area[list[i]];
    for (int32_t j = 0; j < count; ++j) {
      const AreaRecord& q = study.area[list[j]];
      const double d = areadist(config, p.longitude, p.latitude, q.longitude, q.latitude);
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
