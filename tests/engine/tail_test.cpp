// Scans for low rates and for both tails, and the Gumbel p-values.
//
// The statistics of every strategy, traversal and SIMD path are checked
// against every window enumerated by bitmask with the likelihood ratio in its
// textbook form; a scan of both tails against the larger of the two one-sided
// scans; a planted low-rate area is found by a whole run; the Gumbel fit
// against its closed form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/centrescan.h"
#include "engine/distance.h"
#include "engine/engine.h"
#include "engine/gumbel.h"
#include "engine/model.h"
#include "engine/power.h"
#include "engine/session.h"
#include "engine/simd.h"
#include "scan_fixture.h"
#include "study/input.h"

using namespace qv;

namespace {

double xlogy(double x, double y) { return x == 0 ? 0.0 : x * std::log(y); }

// The log likelihood ratio of a window with c of n cases and the expected
// count (or population) e of E, without regard to its direction.
double llr(bool binomial, double c, double e, double n, double E) {
  if (!binomial) return xlogy(c, c / e) + xlogy(n - c, (n - c) / (E - e)) - xlogy(n, n / E);
  const double inside = xlogy(c, c / e) + xlogy(e - c, 1 - c / e);
  const double outside = xlogy(n - c, (n - c) / (E - e)) + xlogy(E - e - (n - c), 1 - (n - c) / (E - e));
  return inside + outside - (xlogy(n, n / E) + xlogy(E - n, 1 - n / E));
}

const char* tailname(Tail t) { return t == Tail::High ? "high" : (t == Tail::Low ? "low" : "both"); }

// The largest statistic of every replicate over every window, by enumeration;
// -1 for a replicate in which the restriction admits no window. A window
// counts for the high side when its rate inside is above the rate outside and
// (with restriction) every area's mid-p value of a high count is below RALPHA,
// for the low side likewise with the rate below and the mid-p value of a low count.
std::vector<double> bruteforce(const Config& config, const Study& s, Tail tail) {
  const bool binomial = config.model == Model::Binomial;
  const bool restricted = config.statistic == Statistic::Restricted;
  const double ralpha = static_cast<double>(config.ralpha);
  const int32_t nrep = config.nrep();
  const int32_t whole = s.N - s.nexcluded;
  SearchState st;
  initsearch(config, s, st);
  std::vector<double> best(nrep, -1.0);
  for (int c = 0; c < s.N; ++c) {
    if (s.areastate[c] == AreaState::Excluded) continue;
    sortbydist(config, s, st, c);
    const std::vector<uint32_t> masks =
        scantest::brutewindows(s, st.scratch.distorder, st.scratch.K, c, config.window == Window::Flexible);
    for (uint32_t m : masks) {
      double ez = 0.0;
      int d = 0;
      for (int a = 0; a < s.N; ++a)
        if (m & (1u << a)) ez += s.baseline[a], ++d;
      for (int r = 0; r < nrep; ++r) {
        // A circular window of the restricted scan holds a prefix of the
        // distance order that the gate admits: the mask's areas must all pass.
        bool highok = true, lowok = true;
        int cz = 0;
        for (int a = 0; a < s.N; ++a) {
          if (!(m & (1u << a))) continue;
          cz += s.casesrow(a)[r];
          if (restricted) {
            if (tail != Tail::Low && !(s.midprow(a)[r] < ralpha)) highok = false;
            if (tail != Tail::High && !(s.lowmidprow(a)[r] < ralpha)) lowok = false;
          }
        }
        if (tail == Tail::Low) highok = false;
        if (tail == Tail::High) lowok = false;
        if (!highok && !lowok) continue;
        const double n = s.casetotals[r];
        const double in = cz / ez, out = (n - cz) / (s.baselinetotal - ez);
        double v = 0.0;
        if (d != whole && highok && in > out) v = llr(binomial, cz, ez, n, s.baselinetotal);
        if (d != whole && lowok && in < out) v = llr(binomial, cz, ez, n, s.baselinetotal);
        best[r] = std::max(best[r], v);
      }
    }
  }
  return best;
}

// One strategy's scan of every replicate: centre by centre (`together`
// false) or all centres in one replay.
std::vector<double> scanned(const Config& config, const Study& s, bool direct, SimdPath simd, bool together,
                            ClusterRecord* cluster = nullptr) {
  EvalTables t;
  if (direct) {
    Study big = s;
    big.casetotalmax = 100000000;
    prepareeval(config, big, t);
    EXPECT_EQ(t.evaluation, Evaluation::Direct);
  } else {
    prepareeval(config, s, t);
    EXPECT_EQ(t.evaluation, Evaluation::Tables);
  }
  const int32_t R = config.simcount;
  resettables(t, s.baselinetotal, R);
  SearchState st;
  initsearch(config, s, st);
  st.replay.simd = simd;
  if (together) {
    scancentres(config, s, t, st, 0, R, nullptr);
  } else {
    for (int32_t c = 0; c < s.N; ++c)
      if (s.areastate[c] != AreaState::Excluded) scancentre(config, s, t, st, c, 0, R);
  }
  ClusterRecord unused;
  if (!direct) tablemaxima(s, t, R, cluster ? *cluster : unused);
  return std::vector<double>(t.maxstat.begin(), t.maxstat.begin() + R + 1);
}

bool samebits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

}  // namespace

TEST(Tail, LowCountMidpValuesComplementTheHighOnes) {
  // Pr{X<x} + 0.5 Pr{X=x} and Pr{X>x} + 0.5 Pr{X=x} add up to 1.
  for (double lambda : {0.3, 2.0, 7.5, 40.0}) {
    for (int x : {0, 1, 2, 5, 9, 30, 60}) {
      EXPECT_NEAR(poislowmidp(x, lambda) + poismidp(x, lambda), 1.0, 1e-14) << lambda << " " << x;
    }
  }
  for (int n : {1, 5, 40}) {
    for (int x = 0; x <= n; ++x) {
      EXPECT_NEAR(binlowmidp(x, n, 0.2) + binmidp(x, n, 0.2), 1.0, 1e-14) << n << " " << x;
    }
  }
  // Zero cases: half the point mass, nothing below. All trials cases: every
  // other outcome lies below. More cases than trials: everything does.
  EXPECT_EQ(poislowmidp(0, 2.0), 0.5 * poiscdf(0, 2.0));
  EXPECT_EQ(binlowmidp(0, 5, 0.2), 0.5 * bincdf(0, 5, 0.2));
  EXPECT_EQ(binlowmidp(5, 5, 0.2), 0.5 * (1.0 - bincdf(4, 5, 0.2)) + bincdf(4, 5, 0.2));
  EXPECT_EQ(binlowmidp(6, 5, 0.2), 1.0);
}

// Random studies, both models, both window shapes, with and without
// restriction: every strategy, traversal and SIMD path gives the maxima of
// the enumeration, the paths bit for bit the same; both tails give the larger
// of the two one-sided maxima.
TEST(Tail, EveryStrategyAndPathAgainstBruteForce) {
  std::mt19937 rng(2601);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int lowclusters = 0;
  for (int trial = 0; trial < 48; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const bool binomial = trial % 3 == 2;
    const int N = 3 + static_cast<int>(u(rng) * 7);
    const int nrep = 21;  // several vectors of replicates, and a partial one
    auto rs = scantest::randomstudy(rng, N, nrep, 0.5, 0.15, binomial);
    Study& s = rs.study;
    Config config =
        scantest::makesettings(nrep - 1, rs.clustersize, binomial ? 1 : 0, trial % 2, (trial / 2) % 2);
    config.ralpha = 0.6f;
    std::vector<double> high, low;
    for (Tail tail : {Tail::High, Tail::Low, Tail::Both}) {
      SCOPED_TRACE(tailname(tail));
      config.tail = tail;
      if (config.statistic == Statistic::Restricted) fillmidpvalues(config, s);
      const std::vector<double> want = bruteforce(config, s, tail);
      const std::vector<double> ref = scanned(config, s, true, SimdPath::Scalar, false);
      for (int r = 0; r < nrep; ++r) EXPECT_NEAR(ref[r], want[r], 1e-12 * (1.0 + std::fabs(want[r]))) << r;
      for (SimdPath simd : simdpaths()) {
        for (bool together : {false, true}) {
          const std::string where = std::string(simdname(simd)) + (together ? " together" : " by centre");
          EXPECT_TRUE(samebits(scanned(config, s, true, simd, together), ref)) << where;
          if (binomial) continue;
          ClusterRecord cl;
          const std::vector<double> tab = scanned(config, s, false, simd, together, &cl);
          for (int r = 0; r < nrep; ++r) {
            // The tables say 0 for a replicate without any window.
            EXPECT_NEAR(tab[r], std::max(ref[r], 0.0), 1e-12 * (1.0 + std::fabs(ref[r])))
                << where << " " << r;
          }
          if (!(cl.statistic > 0.0)) continue;
          // The observed cluster of the tables: a window with its totals and statistic.
          int cz = 0;
          double ez = 0.0;
          for (qv::AreaIndex a : cl.areas) cz += s.casesrow(a)[0], ez += s.baseline[a];
          EXPECT_EQ(cz, cl.cases) << where;
          EXPECT_NEAR(ez, cl.expected, 1e-12) << where;
          EXPECT_NEAR(llr(false, cz, ez, s.casetotals[0], s.baselinetotal), cl.statistic, 1e-12) << where;
          const bool lowered = cz / ez < (s.casetotals[0] - cz) / (s.baselinetotal - ez);
          if (tail != Tail::Both) {
            EXPECT_EQ(lowered, tail == Tail::Low) << where;
          }
          if (lowered && simd == SimdPath::Scalar && !together) ++lowclusters;
        }
      }
      if (tail == Tail::High) high = ref;
      if (tail == Tail::Low) low = ref;
      if (tail == Tail::Both) {
        for (int r = 0; r < nrep; ++r) EXPECT_EQ(ref[r], std::max(high[r], low[r])) << r;
      }
    }
  }
  EXPECT_GT(lowclusters, 10);
}

namespace {

// A side x side grid of planar areas with 10 expected cases each and rook neighbours.
StudyInput gridinput(int side, const std::vector<int>& observed) {
  StudyInput in;
  in.metric = Metric::Planar;
  in.offsets.push_back(0);
  for (int i = 0; i < side * side; ++i) {
    in.names.push_back("g" + std::to_string(i));
    in.observed.push_back(observed[static_cast<size_t>(i)]);
    in.population.push_back(10.0);
    in.first.push_back(i / side);
    in.second.push_back(i % side);
    const int r = i / side, c = i % side;
    if (r > 0) in.neighbours.push_back(i - side);
    if (c > 0) in.neighbours.push_back(i - 1);
    if (c + 1 < side) in.neighbours.push_back(i + 1);
    if (r + 1 < side) in.neighbours.push_back(i + side);
    in.offsets.push_back(static_cast<int64_t>(in.neighbours.size()));
  }
  return in;
}

}  // namespace

// A 6 x 6 grid at 10 expected cases per area with one block of four areas
// that has 1 case each: the scan for low rates reports that block, the
// two-sided scan too, the scan for high rates does not.
TEST(Tail, PlantedLowRateAreaIsFound) {
  const int side = 6;
  const std::vector<int> planted = {14, 15, 20, 21};
  std::vector<int> observed;
  for (int i = 0; i < side * side; ++i) {
    const bool low = std::find(planted.begin(), planted.end(), i) != planted.end();
    observed.push_back(low ? 1 : 10 + (i * 7) % 5 - 2);
  }
  StudyInput in = gridinput(side, observed);
  for (Tail tail : {Tail::Low, Tail::Both, Tail::High}) {
    SCOPED_TRACE(tailname(tail));
    Scan scan(in);
    scan.config.simcount = 99;
    scan.config.clustersize = 6;
    scan.config.seed = 11;
    scan.config.tail = tail;
    const RunResult result = scan.run();
    ASSERT_FALSE(result.clusters.empty());
    const ClusterResult& top = result.clusters[0];
    std::vector<int> areas(top.areas.begin(), top.areas.end());
    if (tail == Tail::High) {
      EXPECT_NE(areas, planted);
      EXPECT_GT(top.oe, 1.0);
      continue;
    }
    EXPECT_EQ(areas, planted);
    EXPECT_EQ(top.cases, 4);
    EXPECT_LT(top.oe, 1.0);
    EXPECT_EQ(top.rank, 1);
    EXPECT_LT(top.pgumbel, 0.01);
  }
}

// Power under the null hypothesis is the test's level; with a strong planted
// cluster it is near 1 and the cluster found is mostly the planted one. The
// alternative sets follow the seed.
TEST(Power, NullLevelAndAStrongPlantedCluster) {
  const int side = 6;
  StudyInput in = gridinput(side, std::vector<int>(side * side, 10));
  std::vector<double> ones(side * side, 1.0), planted = ones;
  for (int a : {14, 15, 20, 21}) planted[static_cast<size_t>(a)] = 3.0;
  Scan scan(in);
  scan.config.simcount = 999;
  scan.config.clustersize = 6;
  scan.config.seed = 3;
  const PowerResult null = powerscan(scan, ones, 300);
  EXPECT_EQ(null.sets, 300);
  EXPECT_EQ(null.maxima.size(), 300u);
  // The critical value at level a is the (1000 a)th largest of 999 null
  // maxima: the chance that a null set exceeds it has mean a and the spread of
  // a Beta(1000 a, 1000 (1 - a)) variable, to which the 300 sets add their
  // binomial spread (three standard deviations of both either side).
  for (auto [level, power] : {std::pair{0.05, null.power05}, std::pair{0.01, null.power01}}) {
    const double beta = level * (1 - level) / 1001, sets = level * (1 - level) / 300;
    EXPECT_NEAR(power, level, 3 * std::sqrt(beta + sets)) << level;
  }
  EXPECT_EQ(null.power05se, std::sqrt(null.power05 * (1 - null.power05) / 300));
  EXPECT_TRUE(std::isnan(null.sensitivity) && std::isnan(null.ppv));

  const PowerResult strong = powerscan(scan, planted, 40);
  EXPECT_GE(strong.power05, 0.95);
  EXPECT_GE(strong.power01, 0.9);
  EXPECT_GT(strong.sensitivity, 0.8);
  EXPECT_GT(strong.ppv, 0.7);
  EXPECT_LE(strong.sensitivity, 1.0);
  EXPECT_LE(strong.ppv, 1.0);
  EXPECT_EQ(strong.critical05, null.critical05);
  const PowerResult again = powerscan(scan, planted, 40);
  EXPECT_EQ(again.maxima, strong.maxima);

  std::string message;
  try {
    powerscan(scan, std::vector<double>(3, 1.0), 10);
  } catch (const Error& e) {
    message = e.message;
  }
  EXPECT_EQ(message, "Power -- 3 relative risks for 36 areas");
}

TEST(Gumbel, FitAndPValueOfTheClosedForm) {
  // maxima[0] (the observed maximum) takes no part in the fit.
  const std::vector<double> maxima = {100.0, 1.0, 2.0, 3.0, 4.0, 5.0};
  const GumbelFit fit = gumbelfit(maxima);
  // mean 3, sample variance 10 / 4 = 2.5.
  const double scale = std::sqrt(2.5) * std::sqrt(6.0) / 3.14159265358979323846;
  const double location = 3.0 - 0.5772156649 * scale;
  EXPECT_EQ(fit.scale, scale);
  EXPECT_EQ(fit.location, location);
  EXPECT_NEAR(fit.scale, 1.2328088881230, 1e-12);
  EXPECT_NEAR(fit.location, 2.2884033979475, 1e-12);
  struct Case {
    double x, p;
  };
  // p = 1 - exp(-exp(-(x - location) / scale)), worked out to 15 digits.
  const Case cases[] = {
      {location, 0.632120558828558}, {3.0, 0.429623998325468}, {8.0, 0.00967845307658038}, {-5.0, 1.0}};
  for (const Case& c : cases) EXPECT_NEAR(gumbelp(fit, c.x), c.p, 1e-14) << c.x;
  // Far in the tail the p-value keeps its digits instead of becoming 0.
  const double far = location + 50.0 * scale;
  EXPECT_NEAR(gumbelp(fit, far) / std::exp(-50.0), 1.0, 1e-12);
}

TEST(Gumbel, NoFitWithoutSpread) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> none = {
      {}, {3.0}, {3.0, 2.0}, {3.0, 2.0, 2.0, 2.0}, {1.0, nan, 2.0}};
  for (const std::vector<double>& m : none) {
    const GumbelFit fit = gumbelfit(m);
    EXPECT_TRUE(std::isnan(fit.scale) && std::isnan(fit.location)) << m.size();
    EXPECT_TRUE(std::isnan(gumbelp(fit, 5.0))) << m.size();
  }
  // Two replicates are the fewest with a sample standard deviation.
  EXPECT_GT(gumbelfit({0.0, 1.0, 2.0}).scale, 0.0);
}
