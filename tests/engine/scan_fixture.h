// Small hand-built studies for the scan engine tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "engine/centrescan.h"
#include "engine/evaluate.h"
#include "study/study.h"

namespace scantest {

// A study of N areas and nrep replicates. `cases` is row-major per area
// (cases[i*nrep + r]); baseline <= 0 marks an excluded area. baselinetotal is the sum
// of baseline over the usable areas unless given.
inline qv::Study makestudy(const std::vector<std::pair<double, double>>& xy,
                           const std::vector<std::pair<int, int>>& edges, const std::vector<double>& baseline,
                           const std::vector<int32_t>& cases, int32_t nrep, double baselinetotal = -1.0) {
  qv::Study s;
  const int32_t N = static_cast<int32_t>(xy.size());
  s.N = N;
  s.nrep = nrep;
  s.area.resize(N);
  s.areastate.assign(N, qv::AreaState::Free);
  std::vector<char> adjacent(static_cast<size_t>(N) * N, 0);
  for (auto [i, j] : edges) {
    adjacent[static_cast<size_t>(i) * N + j] = 1;
    adjacent[static_cast<size_t>(j) * N + i] = 1;
  }
  s.neighbourcount.assign(N, 0);
  s.neighbours.assign(N, std::vector<qv::AreaIndex>());
  for (int32_t i = 0; i < N; ++i) {
    for (int32_t j = 0; j < N; ++j) {
      if (j != i && adjacent[static_cast<size_t>(i) * N + j] != 0) {
        s.neighbours[i].push_back(static_cast<qv::AreaIndex>(j));
        s.neighbourcount[i]++;
      }
    }
  }
  s.baseline = baseline;
  s.cases = cases;
  s.midpvalues.assign(static_cast<size_t>(N) * nrep, 0.0);
  double total = 0.0;
  for (int32_t i = 0; i < N; ++i) {
    s.area[i].index = i;
    s.area[i].name = "A" + std::to_string(i);
    s.area[i].population = baseline[i];
    s.area[i].observed = cases[static_cast<size_t>(i) * nrep];
    s.area[i].latitude = xy[i].first;
    s.area[i].longitude = xy[i].second;
    if (!(baseline[i] > 0.0)) {
      s.areastate[i] = qv::AreaState::Excluded;
      ++s.nexcluded;
    } else {
      total += baseline[i];
    }
  }
  s.casetotals.assign(nrep, 0);
  for (int32_t r = 0; r < nrep; ++r) {
    for (int32_t i = 0; i < N; ++i) s.casetotals[r] += cases[static_cast<size_t>(i) * nrep + r];
    if (s.casetotals[r] > s.casetotalmax) s.casetotalmax = s.casetotals[r];
  }
  s.baselinetotal = baselinetotal >= 0.0 ? baselinetotal : total;
  return s;
}

// The configuration of a planar scan; model 1 binomial, scanmethod 1 circular,
// stattype 1 restricted (the parameter file's codes).
inline qv::Config makesettings(int32_t simcount, int32_t clustersize, int32_t model = 0,
                               int32_t scanmethod = 0, int32_t stattype = 0) {
  qv::Config c;
  c.simcount = simcount;
  c.clustersize = clustersize;
  c.metric = qv::Metric::Planar;
  c.model = model == 1 ? qv::Model::Binomial : qv::Model::Poisson;
  c.window = scanmethod == 1 ? qv::Window::Circular : qv::Window::Flexible;
  c.statistic = stattype == 1 ? qv::Statistic::Restricted : qv::Statistic::Plain;
  // These tests drive the full search's traversals and replays; the pruned
  // search has tests of its own (prune_test.cpp).
  c.prune = false;
  return c;
}

// A random study: random planar points on a small integer grid (so that equal
// distances occur), a random graph, some excluded areas, and Poisson-like
// counts for every replicate.
struct RandomStudy {
  qv::Study study;
  int32_t clustersize;
};

inline RandomStudy randomstudy(std::mt19937& rng, int32_t N, int32_t nrep, double edgeprob, double exclprob,
                               bool binomial = false) {
  std::uniform_int_distribution<int> coord(0, 4);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::pair<double, double>> xy(N);
  for (auto& p : xy) p = {coord(rng), coord(rng)};
  std::vector<std::pair<int, int>> edges;
  for (int i = 0; i < N; ++i)
    for (int j = i + 1; j < N; ++j)
      if (u(rng) < edgeprob) edges.emplace_back(i, j);
  std::vector<double> baseline(N);
  bool any = false;
  for (int i = 0; i < N; ++i) {
    if (u(rng) < exclprob) {
      baseline[i] = 0.0;
    } else {
      baseline[i] = binomial ? static_cast<double>(20 + static_cast<int>(u(rng) * 60)) : 0.5 + 3.0 * u(rng);
      any = true;
    }
  }
  if (!any) baseline[0] = 2.0;
  std::vector<int32_t> cases(static_cast<size_t>(N) * nrep, 0);
  for (int i = 0; i < N; ++i) {
    if (!(baseline[i] > 0.0)) continue;
    const double mean = binomial ? baseline[i] * 0.1 : baseline[i];
    std::poisson_distribution<int> pd(mean);
    for (int r = 0; r < nrep; ++r) {
      int c = pd(rng);
      if (binomial && c > baseline[i]) c = static_cast<int>(baseline[i]);
      cases[static_cast<size_t>(i) * nrep + r] = c;
    }
  }
  std::uniform_int_distribution<int> cs(1, N);
  RandomStudy out{makestudy(xy, edges, baseline, cases, nrep), cs(rng)};
  return out;
}

}  // namespace scantest

namespace scantest {

// Every connected set of areas that holds the centre, lies within the first
// K entries of the distance order and consists of areas that `usable` admits
// (the centre is always admitted), found by trying every subset. Areas are
// bits of the returned masks; N is at most 31.
template <class Usable>
std::vector<uint32_t> bruteflex(const qv::Study& s, const std::vector<qv::AreaIndex>& distorder, int32_t K,
                                int32_t centre, Usable usable) {
  std::vector<int> cand;
  for (int32_t i = 0; i < K; ++i) {
    const int a = distorder[i];
    if (a != centre && s.areastate[a] == qv::AreaState::Free && usable(a)) cand.push_back(a);
  }
  std::vector<uint32_t> out;
  if (s.areastate[centre] != qv::AreaState::Free) return out;
  const uint32_t n = static_cast<uint32_t>(cand.size());
  for (uint32_t sub = 0; sub < (1u << n); ++sub) {
    uint32_t mask = 1u << centre;
    for (uint32_t b = 0; b < n; ++b)
      if (sub & (1u << b)) mask |= 1u << cand[b];
    // connected through the neighbour lists, inside the set
    uint32_t seen = 1u << centre;
    std::vector<int> stack{centre};
    while (!stack.empty()) {
      const int x = stack.back();
      stack.pop_back();
      for (int y = 0; y < s.N; ++y) {
        if (y == x || !(mask & (1u << y)) || (seen & (1u << y))) continue;
        if (std::find(s.neighbours[x].begin(), s.neighbours[x].end(), static_cast<qv::AreaIndex>(y)) ==
            s.neighbours[x].end())
          continue;
        seen |= 1u << y;
        stack.push_back(y);
      }
    }
    if (seen == mask) out.push_back(mask);
  }
  return out;
}

// Every window of a centre with no gate, as masks of areas: the connected
// sets (bruteflex) for flexible windows, the prefixes of the distance order
// up to the first area that is not free for circular ones.
inline std::vector<uint32_t> brutewindows(const qv::Study& s, const std::vector<qv::AreaIndex>& distorder,
                                          int32_t K, int32_t centre, bool flexible) {
  if (flexible) return bruteflex(s, distorder, K, centre, [](int) { return true; });
  std::vector<uint32_t> masks;
  uint32_t m = 0;
  for (int32_t d = 1; d <= K; ++d) {
    const int y = distorder[d - 1];
    if (s.areastate[y] != qv::AreaState::Free) break;
    m |= 1u << y;
    masks.push_back(m);
  }
  return masks;
}

inline uint32_t maskof(const qv::AreaIndex* areas, int32_t d) {
  uint32_t m = 0;
  for (int32_t i = 0; i < d; ++i) m |= 1u << areas[i];
  return m;
}

}  // namespace scantest
