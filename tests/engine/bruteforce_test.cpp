// End-to-end runs of the real binary on small maps, checked against an
// independent computation from the input files: every window is enumerated by
// bitmask, the likelihood ratio is computed from its textbook form, and the
// passes are replayed with earlier clusters barred. The Monte Carlo rank of every
// reported cluster is checked against the replicate maxima in the LAMBDAFILE.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/model.h"
#include "qvrun.h"

namespace {

using qvdriver::Sandbox;

struct Fixture {
  int N = 0;
  std::vector<std::string> names;
  std::vector<double> x, y;  // planar coordinates
  std::vector<int> observed;
  std::vector<double> population;  // expected count (Poisson) or population (binomial)
  std::vector<std::vector<int>> adj;
};

// A rows x cols grid with rook adjacency, a raised rate in one corner, a few
// excluded areas and some diagonal links, drawn from a fixed seed.
Fixture makegrid(int rows, int cols, unsigned seed, bool binomial, double scale) {
  Fixture f;
  f.N = rows * cols;
  std::mt19937 gen(seed);
  f.adj.assign(f.N, std::vector<int>(f.N, 0));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      int i = r * cols + c;
      f.names.push_back("A" + std::to_string(100 + i));
      // Jitter keeps distances distinct so that the distance order is unambiguous.
      f.x.push_back(c + std::uniform_real_distribution<double>(-0.2, 0.2)(gen));
      f.y.push_back(r + std::uniform_real_distribution<double>(-0.2, 0.2)(gen));
      double pop = binomial ? std::uniform_int_distribution<int>(50, 400)(gen)
                            : std::uniform_real_distribution<double>(1.0, 8.0)(gen) * scale;
      double rate = (r < 2 && c < 2) ? (scale > 1 ? 1.01 : 2.5) : 1.0;
      double mean = binomial ? pop * 0.02 * rate : pop * rate;
      int obs = std::poisson_distribution<int>(mean)(gen);
      if (binomial) obs = std::min<int>(obs, static_cast<int>(pop));
      f.observed.push_back(obs);
      f.population.push_back(pop);
      if (c + 1 < cols) f.adj[i][i + 1] = f.adj[i + 1][i] = 1;
      if (r + 1 < rows) f.adj[i][i + cols] = f.adj[i + cols][i] = 1;
      if (r + 1 < rows && c + 1 < cols && (gen() % 3 == 0))
        f.adj[i][i + cols + 1] = f.adj[i + cols + 1][i] = 1;
    }
  }
  // Exclude one area in the middle (never the last one, which would stop the
  // multinomial generator).
  f.population[f.N / 2] = 0;
  // Its cases still count in the total; at large counts that would leave every
  // other area below its expected count.
  if (scale > 1) f.observed[f.N / 2] = 0;
  return f;
}

void writefixture(const Sandbox& box, const Fixture& f, const std::string& params) {
  std::ostringstream cases, coords, matrix;
  char buf[128];
  for (int i = 0; i < f.N; ++i) {
    std::snprintf(buf, sizeof buf, "%s %d %.6f\n", f.names[i].c_str(), f.observed[i], f.population[i]);
    cases << buf;
    std::snprintf(buf, sizeof buf, "%s %.6f %.6f\n", f.names[i].c_str(), f.y[i], f.x[i]);
    coords << buf;
    matrix << f.names[i];
    for (int j = 0; j < f.N; ++j) matrix << ' ' << f.adj[i][j];
    matrix << '\n';
  }
  box.put("cases.txt", cases.str());
  box.put("coords.txt", coords.str());
  box.put("matrix.txt", matrix.str());
  box.put("params.txt", params);
}

// What the fixture's files hold after reading them back at six decimals.
struct Study {
  int N;
  std::vector<double> x, y, baseline;
  std::vector<int> cases;
  std::vector<int> state;  // -1 excluded, 0 free, 1 reported
  int total = 0;
  double baselinetotal = 0;
};

Study readback(const Fixture& f, bool binomial) {
  Study s;
  s.N = f.N;
  s.state.assign(f.N, 0);
  double T = 0;
  for (int i = 0; i < f.N; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", f.population[i]);
    double pop = std::atof(buf);
    std::snprintf(buf, sizeof buf, "%.6f", f.x[i]);
    s.x.push_back(std::atof(buf));
    std::snprintf(buf, sizeof buf, "%.6f", f.y[i]);
    s.y.push_back(std::atof(buf));
    s.baseline.push_back(pop);
    s.cases.push_back(f.observed[i]);
    s.total += f.observed[i];
    if (pop > 0)
      T += pop;
    else
      s.state[i] = -1;
  }
  if (binomial) {
    s.baselinetotal = T;
  } else {
    for (double& p : s.baseline) p = s.total * p / T;
    s.baselinetotal = s.total;
  }
  return s;
}

double xlogy(double x, double y) { return x == 0 ? 0.0 : x * std::log(y); }

// The log likelihood ratio of a window with c cases and expected count (or
// population) e, or 0 when its rate is not raised (high), not lowered (low),
// or neither.
double llr(bool binomial, double c, double e, double n, double etot, bool high = true, bool low = false) {
  const double in = c / e, out = (n - c) / (etot - e);
  if (!((high && in > out) || (low && in < out))) return 0;
  if (!binomial) return xlogy(c, c / e) + xlogy(n - c, (n - c) / (etot - e)) - xlogy(n, n / etot);
  double inside = xlogy(c, c / e) + xlogy(e - c, 1 - c / e);
  double outside = xlogy(n - c, (n - c) / (etot - e)) + xlogy(etot - e - (n - c), 1 - (n - c) / (etot - e));
  double null = xlogy(n, n / etot) + xlogy(etot - n, 1 - n / etot);
  return inside + outside - null;
}

struct Best {
  double value = -1;
  std::set<int> areas;
};

// The largest statistic of any window in the current pass, by enumeration.
// `gate` admits the areas of a high-rate window, `lowgate` those of a
// low-rate one; `high` and `low` say which rates are scanned.
Best bruteforce(const Study& s, const Fixture& f, bool binomial, bool circular, int clustersize,
                const std::vector<bool>& gate, const std::vector<bool>& lowgate, bool high, bool low) {
  int nfree = 0;
  for (int i = 0; i < s.N; ++i) nfree += s.state[i] != -1;
  Best best;
  for (int c = 0; c < s.N; ++c) {
    if (s.state[c] == -1) continue;
    std::vector<int> order(s.N);
    for (int i = 0; i < s.N; ++i) order[i] = i;
    auto dist = [&](int i) { return std::hypot(s.y[c] - s.y[i], s.x[c] - s.x[i]); };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      if (a == c || b == c) return a == c && b != c;
      return dist(a) < dist(b);
    });
    int K = 0, counted = 0;
    while (K < s.N) {
      if (s.state[order[K]] != -1 && ++counted > clustersize) break;
      ++K;
    }
    auto usable = [&](int i) { return s.state[i] == 0 && ((high && gate[i]) || (low && lowgate[i])); };
    if (!usable(c)) continue;
    auto consider = [&](const std::vector<int>& win) {
      double cz = 0, ez = 0;
      bool highok = high, lowok = low;
      for (int i : win) {
        cz += s.cases[i], ez += s.baseline[i];
        highok = highok && gate[i];
        lowok = lowok && lowgate[i];
      }
      if (!highok && !lowok) return;
      double v = static_cast<int>(win.size()) == nfree
                     ? 0.0
                     : std::max(llr(binomial, cz, ez, s.total, s.baselinetotal, highok, false),
                                llr(binomial, cz, ez, s.total, s.baselinetotal, false, lowok));
      if (v > best.value) best = Best{v, std::set<int>(win.begin(), win.end())};
    };
    if (circular) {
      std::vector<int> win;
      for (int d = 0; d < K && usable(order[d]); ++d) {
        win.push_back(order[d]);
        consider(win);  // a window of areas admitted by neither gate alone is not formed
      }
      continue;
    }
    for (unsigned mask = 1; mask < (1u << K); mask += 2) {  // bit 0 is the centre
      std::vector<int> win;
      bool ok = true;
      for (int b = 0; b < K && ok; ++b) {
        if (!(mask >> b & 1u)) continue;
        ok = usable(order[b]);
        win.push_back(order[b]);
      }
      if (!ok) continue;
      // Connected through the adjacency?
      std::set<int> seen{c};
      std::vector<int> todo{c};
      while (!todo.empty()) {
        int u = todo.back();
        todo.pop_back();
        for (int v : win) {
          if (!seen.count(v) && f.adj[u][v]) seen.insert(v), todo.push_back(v);
        }
      }
      if (seen.size() == win.size()) consider(win);
    }
  }
  return best;
}

struct Reported {
  std::vector<std::set<std::string>> clusters;
  std::vector<double> statistic;
  std::vector<int> rank;
};

Reported parsereport(const std::string& text) {
  Reported rep;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto pos = line.find(".Census areas included .: ");
    if (pos != std::string::npos) {
      std::set<std::string> names;
      std::string list = line.substr(pos + 26), name;
      std::istringstream items(list);
      while (std::getline(items, name, ',')) {
        if (!name.empty() && name[0] == ' ') name.erase(0, 1);
        names.insert(name);
      }
      rep.clusters.push_back(names);
    } else if (line.rfind("  Statistic value .......: ", 0) == 0) {
      rep.statistic.push_back(std::atof(line.c_str() + 27));
    } else if (line.rfind("  Monte Carlo rank ......: ", 0) == 0) {
      rep.rank.push_back(std::atoi(line.c_str() + 27));
    }
  }
  return rep;
}

std::vector<double> lambdamaxima(const std::string& text) {
  std::istringstream in(text);
  int count = 0;
  in >> count;
  std::vector<double> m(count);
  for (double& v : m) in >> v;
  return m;
}

struct Scenario {
  const char* label;
  bool binomial;
  bool circular;
  bool restricted;
  const char* rantype;
  int rows, cols, clustersize;
  double scale = 1;  // large expected counts make the Poisson model evaluate windows directly
  const char* tail = "HIGH";
};

class BruteForce : public ::testing::TestWithParam<Scenario> {};

TEST_P(BruteForce, EveryClusterIsTheBestRemainingWindowAndRanksAgainstTheReplicates) {
  const Scenario& sc = GetParam();
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Fixture f = makegrid(sc.rows, sc.cols, seed, sc.binomial, sc.scale);
    Sandbox box;
    std::string params =
        std::string("CASE=cases.txt\nCOORDINATES=coords.txt\nMATRIX=matrix.txt\n") +
        "RESULTS=results.txt\nLAMBDAFILE=lambda.txt\nNODEFILE=node.txt\nEDGEFILE=edge.txt\n" +
        "MODEL=" + (sc.binomial ? "BINOMIAL" : "POISSON") + "\n" +
        "SCANMETHOD=" + (sc.circular ? "CIRCULAR" : "FLEXIBLE") + "\n" +
        "STATTYPE=" + (sc.restricted ? "1" : "0") + "\nRANTYPE=" + sc.rantype + "\n" +
        "SIMCOUNT=99\nRANSEED=" + std::to_string(seed) + "\nCARTESIAN=1\n" +
        "CLUSTERSIZE=" + std::to_string(sc.clustersize) + "\nRALPHA=0.3\n" +
        (std::string(sc.tail) == "HIGH" ? std::string() : "TAIL=" + std::string(sc.tail) + "\n");
    const bool high = std::string(sc.tail) != "LOW", low = std::string(sc.tail) != "HIGH";
    writefixture(box, f, params);
    qvdriver::Outcome run = box.run();
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    Reported rep = parsereport(qvdriver::readfile(box.dir / "results.txt"));
    std::vector<double> maxima = lambdamaxima(qvdriver::readfile(box.dir / "lambda.txt"));
    ASSERT_EQ(maxima.size(), 100u);
    ASSERT_EQ(rep.statistic.size(), rep.clusters.size());

    Study s = readback(f, sc.binomial);
    std::vector<bool> gate(s.N, true), lowgate(s.N, true);
    if (sc.restricted) {
      double p = s.total / s.baselinetotal;
      for (int i = 0; i < s.N; ++i) {
        if (s.state[i] == -1) continue;
        double midp = sc.binomial ? qv::binmidp(s.cases[i], static_cast<int>(s.baseline[i]), p)
                                  : qv::poismidp(s.cases[i], s.baseline[i]);
        gate[i] = midp < static_cast<double>(0.3f);
        double lowmidp = sc.binomial ? qv::binlowmidp(s.cases[i], static_cast<int>(s.baseline[i]), p)
                                     : qv::poislowmidp(s.cases[i], s.baseline[i]);
        lowgate[i] = lowmidp < static_cast<double>(0.3f);
      }
    }
    std::vector<double> sorted(maxima.begin() + 1, maxima.end());
    for (size_t k = 0; k < rep.clusters.size(); ++k) {
      SCOPED_TRACE(k);
      Best best = bruteforce(s, f, sc.binomial, sc.circular, sc.clustersize, gate, lowgate, high, low);
      ASSERT_GE(best.value, 0);
      if (k == 0) {
        EXPECT_NEAR(maxima[0], best.value, 1e-9 * std::max(1.0, best.value));
      }
      EXPECT_NEAR(rep.statistic[k], best.value, 5e-6 * std::max(1.0, best.value));
      // The reported areas form a window with that same statistic.
      double cz = 0, ez = 0;
      for (int i = 0; i < s.N; ++i) {
        if (rep.clusters[k].count(f.names[i])) {
          EXPECT_EQ(s.state[i], 0) << f.names[i] << " reported twice or excluded";
          cz += s.cases[i], ez += s.baseline[i];
          s.state[i] = 1;
        }
      }
      EXPECT_NEAR(llr(sc.binomial, cz, ez, s.total, s.baselinetotal, high, low), best.value,
                  1e-9 * std::max(1.0, best.value));
      // Rank: 1 plus the replicate maxima that reach the statistic.
      double stat = k == 0 ? maxima[0] : best.value;
      int rank = 1 + static_cast<int>(
                         std::count_if(sorted.begin(), sorted.end(), [&](double m) { return m >= stat; }));
      EXPECT_EQ(rep.rank[k], rank);
    }
    // The run stops at the first cluster of rank SIMCOUNT + 1, or at the first
    // pass without a cluster: under the tables no window had a raised rate, under
    // direct evaluation no window was formed at all.
    for (size_t k = 0; k + 1 < rep.rank.size(); ++k) EXPECT_LT(rep.rank[k], 100);
    if (rep.rank.empty() || rep.rank.back() < 100) {
      Best rest = bruteforce(s, f, sc.binomial, sc.circular, sc.clustersize, gate, lowgate, high, low);
      bool direct = sc.binomial || sc.scale > 1;
      if (direct) {
        EXPECT_LT(rest.value, 0);
      } else {
        EXPECT_LE(rest.value, 0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Models, BruteForce,
    ::testing::Values(
        Scenario{"PoissonFlexible", false, false, false, "MULTINOMIAL", 3, 4, 6},
        Scenario{"PoissonCircular", false, true, false, "POISSON", 4, 4, 8},
        Scenario{"PoissonFlexibleDirect", false, false, false, "MULTINOMIAL", 3, 4, 6, 1e5},
        Scenario{"PoissonCircularDirect", false, true, true, "POISSON", 4, 4, 8, 1e5},
        Scenario{"PoissonFlexibleRestricted", false, false, true, "MULTINOMIAL", 3, 4, 6},
        Scenario{"PoissonCircularRestricted", false, true, true, "POISSON", 4, 4, 8},
        Scenario{"BinomialFlexible", true, false, false, "MULTINOMIAL", 3, 4, 6},
        Scenario{"BinomialCircular", true, true, false, "BINOMIAL", 4, 4, 8},
        Scenario{"BinomialFlexibleRestricted", true, false, true, "BINOMIAL", 3, 4, 6},
        Scenario{"BinomialCircularRestricted", true, true, true, "MULTINOMIAL", 4, 4, 8},
        Scenario{"LowPoissonFlexible", false, false, false, "MULTINOMIAL", 3, 4, 6, 1, "LOW"},
        Scenario{"LowPoissonCircularDirect", false, true, false, "POISSON", 4, 4, 8, 1e5, "LOW"},
        Scenario{"LowPoissonFlexibleRestricted", false, false, true, "MULTINOMIAL", 3, 4, 6, 1, "LOW"},
        Scenario{"LowBinomialCircularRestricted", true, true, true, "BINOMIAL", 4, 4, 8, 1, "LOW"},
        Scenario{"BothPoissonFlexible", false, false, false, "MULTINOMIAL", 3, 4, 6, 1, "BOTH"},
        Scenario{"BothPoissonCircularRestricted", false, true, true, "POISSON", 4, 4, 8, 1, "BOTH"},
        Scenario{"BothBinomialFlexibleRestricted", true, false, true, "BINOMIAL", 3, 4, 6, 1, "BOTH"},
        Scenario{"BothBinomialCircular", true, true, false, "MULTINOMIAL", 4, 4, 8, 1, "BOTH"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
