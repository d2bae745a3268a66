// The population share limit (Config::maxpopshare): whole runs through the
// session API against an independent enumeration of every window by bitmask
// that keeps only the windows within share x total. The maps have whole-number
// populations (binomial) and expected counts that already add up to the case
// total (Poisson, so that the scaling leaves them as they are): every window's
// sum is exact in any order, and a window exactly at the cap or one unit above
// it falls on the same side here as in the search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/session.h"

namespace {

using namespace qv;

double xlogy(double x, double y) { return x == 0 ? 0.0 : x * std::log(y); }

// The log likelihood ratio of a window with c cases and expected count (or
// population) e, from its textbook form; 0 when its rate is not raised.
double llr(bool binomial, double c, double e, double n, double etot) {
  if (!(c / e > (n - c) / (etot - e))) return 0;
  if (!binomial) return xlogy(c, c / e) + xlogy(n - c, (n - c) / (etot - e)) - xlogy(n, n / etot);
  const double inside = xlogy(c, c / e) + xlogy(e - c, 1 - c / e);
  const double outside =
      xlogy(n - c, (n - c) / (etot - e)) + xlogy(etot - e - (n - c), 1 - (n - c) / (etot - e));
  const double null = xlogy(n, n / etot) + xlogy(etot - n, 1 - n / etot);
  return inside + outside - null;
}

struct Map {
  StudyInput input;
  std::vector<std::vector<int>> adj;  // adjacency matrix
};

// N areas at jittered planar points (distinct distances), with neighbours
// `edges` both ways; value[i] the population or expected count.
Map makemap(const std::vector<std::pair<double, double>>& xy, const std::vector<std::pair<int, int>>& edges,
            const std::vector<int32_t>& observed, const std::vector<double>& value) {
  Map m;
  const int N = static_cast<int>(xy.size());
  m.adj.assign(N, std::vector<int>(N, 0));
  for (auto [a, b] : edges) m.adj[a][b] = m.adj[b][a] = 1;
  StudyInput& in = m.input;
  in.metric = Metric::Planar;
  for (int i = 0; i < N; ++i) {
    in.names.push_back("a" + std::to_string(i));
    in.first.push_back(xy[i].first);
    in.second.push_back(xy[i].second);
  }
  in.observed = observed;
  in.population = value;
  in.offsets.push_back(0);
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j)
      if (m.adj[i][j]) in.neighbours.push_back(j);
    in.offsets.push_back(static_cast<int64_t>(in.neighbours.size()));
  }
  return m;
}

// A random map of N areas: a jittered grid of `cols` columns with rook links
// and a few diagonals, one raised corner. Binomial: populations 20..120;
// Poisson: expected counts of 1..9 that add up to the observed total (the
// remainder goes to the largest area).
Map randommap(std::mt19937& rng, int N, int cols, bool binomial) {
  std::uniform_real_distribution<double> jitter(-0.25, 0.25);
  std::vector<std::pair<double, double>> xy;
  std::vector<std::pair<int, int>> edges;
  for (int i = 0; i < N; ++i) {
    const int r = i / cols, c = i % cols;
    xy.emplace_back(c + jitter(rng), r + jitter(rng));
    if (c + 1 < cols && i + 1 < N) edges.emplace_back(i, i + 1);
    if (i + cols < N) edges.emplace_back(i, i + cols);
    if (c + 1 < cols && i + cols + 1 < N && rng() % 3 == 0) edges.emplace_back(i, i + cols + 1);
  }
  std::vector<int32_t> observed(N);
  std::vector<double> value(N);
  for (int i = 0; i < N; ++i) {
    const bool hot = i % cols < 2 && i / cols < 2;
    if (binomial) {
      value[i] = 20 + static_cast<int>(rng() % 101);
      const double mean = value[i] * 0.05 * (hot ? 2.5 : 1.0);
      observed[i] =
          std::min<int32_t>(std::poisson_distribution<int>(mean)(rng), static_cast<int32_t>(value[i]));
    } else {
      value[i] = 1 + static_cast<int>(rng() % 9);
      observed[i] = std::poisson_distribution<int>(value[i] * (hot ? 2.0 : 1.0))(rng);
    }
  }
  if (!binomial) {
    // Expected counts that add up to the observed total, each at least 1.
    double total = 0;
    int64_t cases = 0;
    for (int i = 0; i < N; ++i) total += value[i], cases += observed[i];
    while (total > static_cast<double>(cases)) observed[rng() % N] += 1, ++cases;
    const int big = static_cast<int>(std::max_element(value.begin(), value.end()) - value.begin());
    value[big] += static_cast<double>(cases) - total;
  }
  return makemap(xy, edges, observed, value);
}

struct Setting {
  bool binomial = false;
  bool circular = false;
  bool restricted = false;  // areas with a mid-p value below 0.3 only
  double share = 0;         // 0: no limit
  int32_t clustersize = 8;
  int32_t simcount = 19;
};

void configure(Scan& scan, const Setting& s, bool prune, int32_t threads) {
  scan.config.model = s.binomial ? Model::Binomial : Model::Poisson;
  scan.config.window = s.circular ? Window::Circular : Window::Flexible;
  scan.config.statistic = s.restricted ? Statistic::Restricted : Statistic::Plain;
  scan.config.ralpha = 0.3f;
  scan.config.simcount = s.simcount;
  scan.config.clustersize = s.clustersize;
  scan.config.maxpopshare = s.share;
  scan.config.threads = threads;
  scan.config.hardwarethreads = threads;
  scan.config.prune = prune;
  scan.config.forceprune = prune;
}

RunResult runmap(const Map& m, const Setting& s, bool prune, int32_t threads) {
  Scan scan(m.input);
  configure(scan, s, prune, threads);
  return scan.run();
}

// The largest statistic in replicate r over the windows within the cap whose
// areas are all `usable` (and, with restriction, have a mid-p value below 0.3
// in replicate r), every window enumerated by bitmask: circular windows
// as the prefixes of the distance order up to the first unusable area,
// flexible ones as the connected subsets of the first K entries that hold the
// centre. -1 when no window is within the cap.
double bruteforce(const Map& m, const Study& st, const Setting& s, int32_t r, const std::vector<bool>& free,
                  int32_t clustersize) {
  const int N = st.N;
  const double cap = s.share > 0 ? s.share * st.baselinetotal : INFINITY;
  std::vector<bool> usable(N);
  for (int i = 0; i < N; ++i)
    usable[i] = free[i] && (!s.restricted || st.midprow(i)[r] < static_cast<double>(0.3f));
  int32_t n = 0;
  for (int i = 0; i < N; ++i) n += st.casesrow(i)[r];
  double best = -1;
  auto consider = [&](const std::vector<int>& win) {
    double c = 0, e = 0;
    for (int i : win) c += st.casesrow(i)[r], e += st.baseline[i];
    if (e > cap) return;
    best = std::max(best, llr(s.binomial, c, e, n, st.baselinetotal));
  };
  for (int centre = 0; centre < N; ++centre) {
    if (!usable[centre]) continue;
    std::vector<int> order(N);
    for (int i = 0; i < N; ++i) order[i] = i;
    auto dist = [&](int i) {
      return std::hypot(m.input.first[centre] - m.input.first[i], m.input.second[centre] - m.input.second[i]);
    };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      if (a == centre || b == centre) return a == centre && b != centre;
      return dist(a) < dist(b);
    });
    int K = 0, counted = 0;
    while (K < N) {
      if (st.area[order[K]].population > 0 && ++counted > clustersize) break;
      ++K;
    }
    if (s.circular) {
      std::vector<int> win;
      for (int d = 0; d < K && usable[order[d]]; ++d) {
        win.push_back(order[d]);
        consider(win);
      }
      continue;
    }
    for (unsigned mask = 1; mask < (1u << K); mask += 2) {  // bit 0: the centre
      std::vector<int> win;
      bool ok = true;
      for (int b = 0; b < K && ok; ++b) {
        if (mask >> b & 1u) {
          ok = usable[order[b]];
          win.push_back(order[b]);
        }
      }
      if (!ok) continue;
      std::vector<int> seen{centre}, todo{centre};
      while (!todo.empty()) {
        const int u = todo.back();
        todo.pop_back();
        for (int v : win) {
          if (m.adj[u][v] && std::find(seen.begin(), seen.end(), v) == seen.end()) {
            seen.push_back(v);
            todo.push_back(v);
          }
        }
      }
      if (seen.size() == win.size()) consider(win);
    }
  }
  return best;
}

bool samebits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expectsame(const RunResult& a, const RunResult& b, const std::string& where) {
  ASSERT_EQ(a.maxima.size(), b.maxima.size()) << where;
  for (size_t i = 0; i < a.maxima.size(); ++i)
    ASSERT_TRUE(samebits(a.maxima[i], b.maxima[i])) << where << " replicate " << i;
  ASSERT_EQ(a.clusters.size(), b.clusters.size()) << where;
  for (size_t k = 0; k < a.clusters.size(); ++k) {
    EXPECT_EQ(a.clusters[k].areas, b.clusters[k].areas) << where << " cluster " << k;
    EXPECT_TRUE(samebits(a.clusters[k].statistic, b.clusters[k].statistic)) << where << " cluster " << k;
    EXPECT_EQ(a.clusters[k].rank, b.clusters[k].rank) << where << " cluster " << k;
  }
}

// Checks one run against the enumeration: every replicate maximum of pass 0,
// and every cluster (the best window within the cap among the areas that no
// earlier cluster took, its expected count within the cap).
void checkrun(const Map& m, const Setting& s, const RunResult& run, const Study& st,
              const std::string& where) {
  const int N = st.N;
  const int32_t clustersize = std::min<int32_t>(s.clustersize, N);
  const double cap = s.share > 0 ? s.share * st.baselinetotal : INFINITY;
  std::vector<bool> usable(N);
  for (int i = 0; i < N; ++i) usable[i] = st.area[i].population > 0;
  ASSERT_EQ(run.maxima.size(), static_cast<size_t>(s.simcount) + 1) << where;
  for (int32_t r = 0; r <= s.simcount; ++r) {
    const double truth = bruteforce(m, st, s, r, usable, clustersize);
    if (truth < 0) {
      // No window within the cap passes the restriction in this replicate.
      EXPECT_LE(run.maxima[r], 0) << where << " replicate " << r;
      continue;
    }
    EXPECT_NEAR(run.maxima[r], truth, 1e-9 * std::max(1.0, truth)) << where << " replicate " << r;
  }
  for (const ClusterResult& c : run.clusters) {
    const double truth = bruteforce(m, st, s, 0, usable, clustersize);
    EXPECT_NEAR(c.statistic, truth, 1e-9 * std::max(1.0, truth)) << where << " cluster " << c.number;
    EXPECT_LE(c.expected, cap) << where << " cluster " << c.number;
    for (qv::AreaIndex a : c.areas) usable[a] = false;
  }
}

// Random maps, both models and both shapes, with and without restriction,
// several shares (and none), each run full and pruned, in one thread and two: every maximum and every cluster
// is the enumeration's, the pruned and threaded runs are the full one's bit
// for bit, and a share that binds changes what is found.
TEST(PopulationShare, RunsAgainstTheEnumerationOfEveryWindow) {
  std::mt19937 rng(2024);
  int binding = 0;
  for (int map = 0; map < 6; ++map) {
    const bool binomial = map % 2 == 1;
    const int N = 9 + map % 3;
    const Map m = randommap(rng, N, 3 + map % 2, binomial);
    for (bool circular : {false, true}) {
      for (bool restricted : {false, true}) {
        RunResult open;
        for (double share : {0.0, 0.5, 0.3, 0.15, 0.07}) {
          Setting s;
          s.binomial = binomial;
          s.circular = circular;
          s.restricted = restricted;
          s.share = share;
          s.clustersize = circular ? N : 6 + map % 3;
          const std::string where = "map " + std::to_string(map) + (circular ? " circular" : " flexible") +
                                    (restricted ? " restricted" : "") + " share " + std::to_string(share);
          Scan scan(m.input);
          configure(scan, s, false, 1);
          const RunResult full = scan.run();
          checkrun(m, s, full, scan.study(), where);
          if (!circular) expectsame(full, runmap(m, s, true, 1), where + " pruned");
          expectsame(full, runmap(m, s, false, 2), where + " two threads");
          if (!circular) expectsame(full, runmap(m, s, true, 2), where + " pruned, two threads");
          if (share == 0.0) open = full;
          if (share > 0 && !samebits(open.maxima[0], full.maxima[0])) ++binding;
        }
      }
    }
  }
  EXPECT_GT(binding, 20);  // the limit took the observed maximum away in many of the runs
}

// A line of five areas whose best window holds 51% of the total: with the
// share 0.5 it is left out and the window of exactly half (at the cap) is the
// cluster; with 0.25 the best window of at most a quarter is.
TEST(PopulationShare, AWindowJustOverTheShareIsLeftOutOneAtItIsKept) {
  const std::vector<std::pair<double, double>> xy = {{0, 0}, {1, 0.01}, {2, 0.03}, {3, 0.06}, {4, 0.1}};
  const std::vector<std::pair<int, int>> edges = {{0, 1}, {1, 2}, {2, 3}, {3, 4}};
  struct Case {
    bool binomial;
    std::vector<int32_t> observed;
    std::vector<double> value;  // total 100, the case total too under the Poisson model
  };
  const Case cases[] = {
      {true, {10, 10, 1, 0, 0}, {25, 25, 1, 24, 25}},
      {false, {40, 38, 3, 10, 9}, {25, 25, 1, 24, 25}},
  };
  for (const Case& c : cases) {
    const Map m = makemap(xy, edges, c.observed, c.value);
    for (bool circular : {false, true}) {
      for (bool prune : {false, true}) {
        if (prune && circular) continue;
        const std::string where = std::string(c.binomial ? "binomial" : "Poisson") +
                                  (circular ? " circular" : " flexible") + (prune ? " pruned" : "");
        Setting s;
        s.binomial = c.binomial;
        s.circular = circular;
        s.clustersize = 5;
        s.simcount = 9;
        const RunResult open = runmap(m, s, prune, 1);
        ASSERT_FALSE(open.clusters.empty()) << where;
        EXPECT_EQ(open.clusters[0].areas, (std::vector<qv::AreaIndex>{0, 1, 2})) << where;
        EXPECT_EQ(open.clusters[0].expected, 51.0) << where;
        s.share = 0.5;
        const RunResult half = runmap(m, s, prune, 1);
        ASSERT_FALSE(half.clusters.empty()) << where;
        EXPECT_EQ(half.clusters[0].areas, (std::vector<qv::AreaIndex>{0, 1})) << where;
        EXPECT_EQ(half.clusters[0].expected, 50.0) << where;
        for (const ClusterResult& k : half.clusters) EXPECT_LE(k.expected, 50.0) << where;
        s.share = 0.25;
        const RunResult quarter = runmap(m, s, prune, 1);
        ASSERT_FALSE(quarter.clusters.empty()) << where;
        for (const ClusterResult& k : quarter.clusters) EXPECT_LE(k.expected, 25.0) << where;
        EXPECT_LT(quarter.clusters[0].statistic, half.clusters[0].statistic) << where;
      }
    }
  }
}

// A share outside 0 < share <= 0.5 set on the configuration is refused by the
// run's checks with the parameter file's message.
TEST(PopulationShare, ABadShareIsRefused) {
  const Map m = makemap({{0, 0}, {1, 0}}, {{0, 1}}, {1, 2}, {1.5, 1.5});
  for (double share : {0.5000001, 1.0, -0.1, std::nan("")}) {
    Scan scan(m.input);
    scan.config.simcount = 9;
    scan.config.maxpopshare = share;
    try {
      scan.run();
      ADD_FAILURE() << share;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, ErrorKind::Setting) << share;
      EXPECT_EQ(e.message, kPopShareMessage) << share;
    }
  }
}

}  // namespace
