#include "engine/evaluate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "engine/centrescan.h"
#include "engine/distance.h"
#include "engine/model.h"
#include "scan_fixture.h"

using namespace qv;

namespace {

// Prepares the tables with the evaluation strategy asked for: direct
// evaluation is obtained from prepareeval itself by a study whose largest
// replicate total lies beyond the threshold.
void prepare(const Config& settings, const Study& s, EvalTables& t, bool direct) {
  if (direct) {
    Study big = s;
    big.casetotalmax = 100000000;
    prepareeval(settings, big, t);
    ASSERT_EQ(t.evaluation, Evaluation::Direct);
    t.minimum.columns = s.casetotalmax + 1;
  } else {
    prepareeval(settings, s, t);
    ASSERT_EQ(t.evaluation, Evaluation::Tables);
  }
}

// One scan of every usable centre over replicates first..last, with the
// per-pass resets of the replicates in scope.
void scanrange(const Config& settings, const Study& s, EvalTables& t, int32_t first, int32_t last) {
  SearchState st;
  initsearch(settings, s, st);
  for (int32_t r = first; r <= last; ++r) {
    t.maxstat[r] = -1.0;
    if (t.evaluation == Evaluation::Tables)
      std::fill_n(t.minimum.expected.begin() + static_cast<size_t>(r) * t.minimum.columns, t.minimum.columns,
                  s.baselinetotal);
  }
  if (first == 0) t.direct.length = 0;
  for (int32_t c = 0; c < s.N; ++c) {
    if (s.areastate[c] != AreaState::Excluded) scancentre(settings, s, t, st, c, first, last);
  }
}

int runcode(const std::function<void()>& f, std::string& out) {
  int code = 0;
  out.clear();
  try {
    f();
  } catch (const RunError& e) {
    code = e.code;
    out = e.message;
  }
  return code;
}

}  // namespace

TEST(PrepareEval, StrategyThreshold) {
  struct Case {
    int32_t model, simcount, casetotalmax, direct;
  };
  const Case cases[] = {
      {0, 999, 100100, 0},                                          // 99,999,900
      {0, 999, 100101, 1},                                          // 100,000,899
      {0, 0, 2000000000, 0},                                        // SIMCOUNT 0 always keeps the tables
      {0, 999999, 1 << 30, 1},                                      // a product far beyond 32 bits
      {0, 1, 99999999, 0},     {0, 1, 100000000, 1}, {1, 0, 0, 1},  // binomial: always direct
      {1, 999, 10, 1},
  };
  for (const Case& c : cases) {
    auto settings = scantest::makesettings(c.simcount, 5, c.model);
    EXPECT_EQ(choosestrategy(settings, c.casetotalmax), c.direct ? Evaluation::Direct : Evaluation::Tables)
        << c.simcount << " x " << c.casetotalmax;
  }
}

TEST(PrepareEval, StrategyAndNullTerms) {
  // Replicate totals 5, 0, 7.
  auto s =
      scantest::makestudy({{0, 0}, {0, 1}, {0, 2}}, {}, {2.0, 0.0, 3.0}, {2, 0, 3, 1, 0, 1, 3, 0, 3}, 3, 5.0);
  ASSERT_EQ(s.casetotalmax, 7);
  auto settings = scantest::makesettings(2, 2, 0);
  EvalTables t;
  prepareeval(settings, s, t);
  EXPECT_EQ(t.evaluation, Evaluation::Tables);
  EXPECT_EQ(t.nrep, 3);

  s.baselinetotal = 10.0;  // a total population for the binomial null terms
  for (int model : {0, 1}) {
    auto ds = scantest::makesettings(2, 2, model);
    EvalTables d;
    Study big = s;
    big.casetotalmax = 100000000;
    prepareeval(ds, big, d);
    EXPECT_EQ(d.evaluation, Evaluation::Direct);
    EXPECT_EQ(d.direct.window.size(), 2u);
    ASSERT_EQ(d.direct.nullterms.size(), 3u);
    for (int r = 0; r < 3; ++r) {
      const double n = s.casetotals[r];
      const double want =
          model == 0 ? (n == 0 ? 0.0 : n * std::log(n / 10.0))
                     : (n == 0 ? 0.0 : n * std::log(n / 10.0)) + (10.0 - n) * std::log((10.0 - n) / 10.0);
      EXPECT_EQ(d.direct.nullterms[r], want) << model << " " << r;
    }
  }
}

TEST(PrepareEval, AllocationFailures) {
  auto s = scantest::makestudy({{0, 0}, {0, 1}}, {}, {2.0, 3.0}, {2, 3}, 1);
  struct Case {
    int32_t model, casetotalmax;
    const char* message;
  };
  const Case cases[] = {
      {0, 5, "ErrMemory -- minmZ_z[i]"},
      {0, 100000000, "ErrMemory - MLC_z"},
      {1, 5, "ErrMemory - MLC_z"},
  };
  for (const Case& c : cases) {
    Study t = s;
    t.casetotalmax = c.casetotalmax;
    auto settings = scantest::makesettings(1, 0, c.model);
    t.casetotals.assign(2, 5);
    EvalTables tables;
    std::string out;
    EXPECT_EQ(runcode([&] { prepareeval(settings, t, tables); }, out), 1);
    EXPECT_EQ(out, c.message);
  }
}

// Random Poisson studies: the maxima from the minimum-expected tables equal
// those of the direct evaluation, and both equal the largest statistic over
// every window enumerated by brute force.
TEST(Evaluation, TablesAgreeWithDirectEvaluationAndBruteForce) {
  std::mt19937 rng(77);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int clusters = 0;
  for (int trial = 0; trial < 120; ++trial) {
    const int N = 3 + static_cast<int>(u(rng) * 7);
    const int nrep = 12;
    auto rs = scantest::randomstudy(rng, N, nrep, 0.5, 0.15);
    Study& s = rs.study;
    const int scanmethod = trial % 2;
    const int stattype = (trial / 2) % 2;
    auto settings = scantest::makesettings(nrep - 1, rs.clustersize, 0, scanmethod, stattype);
    settings.ralpha = 0.5f;
    if (stattype == 1) fillmidpvalues(settings, s);

    EvalTables tab, dir;
    prepare(settings, s, tab, false);
    prepare(settings, s, dir, true);
    scanrange(settings, s, tab, 0, nrep - 1);
    scanrange(settings, s, dir, 0, nrep - 1);
    ClusterRecord cl;
    tablemaxima(s, tab, nrep - 1, cl);

    for (int r = 0; r < nrep; ++r) {
      if (dir.maxstat[r] == -1.0) {
        // No window at all in this replicate (restriction): the tables say 0.
        EXPECT_EQ(stattype, 1);
        EXPECT_EQ(tab.maxstat[r], 0.0);
      } else {
        EXPECT_EQ(tab.maxstat[r], dir.maxstat[r]) << "trial " << trial << " r " << r;
      }
    }

    // Brute force over every window of every centre (unrestricted studies).
    if (stattype == 0) {
      SearchState st;
      initsearch(settings, s, st);
      std::vector<double> best(nrep, -1.0);
      const int32_t whole = s.N - s.nexcluded;
      for (int c = 0; c < N; ++c) {
        if (s.areastate[c] == AreaState::Excluded) continue;
        sortbydist(settings, s, st, c);
        const std::vector<uint32_t> masks =
            scantest::brutewindows(s, st.scratch.distorder, st.scratch.K, c, scanmethod == 0);
        for (uint32_t m : masks) {
          double ez = 0.0;
          int d = 0;
          for (int a = 0; a < N; ++a)
            if (m & (1u << a)) ez += s.baseline[a], ++d;
          for (int r = 0; r < nrep; ++r) {
            int cz = 0;
            for (int a = 0; a < N; ++a)
              if (m & (1u << a)) cz += s.casesrow(a)[r];
            double v = 0.0;
            if (d != whole && static_cast<double>(cz) / ez >
                                  static_cast<double>(s.casetotals[r] - cz) / (s.baselinetotal - ez))
              v = poisloglik(cz, ez, s.casetotals[r], s.baselinetotal) -
                  poisnull(s.casetotals[r], s.baselinetotal);
            best[r] = std::max(best[r], v);
          }
        }
      }
      for (int r = 0; r < nrep; ++r) EXPECT_NEAR(dir.maxstat[r], best[r], 1e-12 * (1.0 + best[r])) << r;
    }

    // The observed cluster of the tables: a real window with the stated totals.
    EXPECT_EQ(cl.statistic, tab.maxstat[0]);
    if (tab.maxstat[0] > 0.0) {
      ++clusters;
      ASSERT_GT(cl.nareas, 0);
      EXPECT_TRUE(std::is_sorted(cl.areas.begin(), cl.areas.end()));
      int cz = 0;
      double ez = 0.0;
      for (qv::AreaIndex a : cl.areas) cz += s.casesrow(a)[0], ez += s.baseline[a];
      EXPECT_EQ(cz, cl.cases);
      EXPECT_NEAR(ez, cl.expected, 1e-12);
      EXPECT_NEAR(
          poisloglik(cz, ez, s.casetotals[0], s.baselinetotal) - poisnull(s.casetotals[0], s.baselinetotal),
          cl.statistic, 1e-12);
      // The direct cluster reaches the same value.
      int dz = 0;
      for (int i = 0; i < dir.direct.length; ++i) dz += s.casesrow(dir.direct.window[i])[0];
      EXPECT_GE(dz, cl.cases);  // the tables keep the smallest case count among equal values
    } else {
      EXPECT_EQ(cl.nareas, 0);
    }
  }
  EXPECT_GT(clusters, 30);
}

// Every member gives the same results for a replicate whatever range of
// replicates it was scanned in; disjoint ranges may run at the same time.
TEST(Evaluation, ReplicateRangesAreIndependent) {
  std::mt19937 rng(4242);
  for (int model : {0, 1}) {
    for (int direct : {0, 1}) {
      if (model == 1 && direct == 0) continue;
      for (int stattype : {0, 1}) {
        for (int scanmethod : {0, 1}) {
          for (int trial = 0; trial < 6; ++trial) {
            const int nrep = 9;
            auto rs = scantest::randomstudy(rng, 8, nrep, 0.45, 0.1, model == 1);
            Study& s = rs.study;
            auto settings = scantest::makesettings(nrep - 1, rs.clustersize, model, scanmethod, stattype);
            settings.ralpha = 0.4f;
            if (stattype == 1) fillmidpvalues(settings, s);
            EvalTables whole, split;
            prepare(settings, s, whole, direct == 1);
            prepare(settings, s, split, direct == 1);
            scanrange(settings, s, whole, 0, nrep - 1);
            std::thread a([&] { scanrange(settings, s, split, 0, 2); });
            std::thread b([&] { scanrange(settings, s, split, 3, 6); });
            std::thread c([&] { scanrange(settings, s, split, 7, 8); });
            a.join();
            b.join();
            c.join();
            const std::string what = "model " + std::to_string(model) + " direct " + std::to_string(direct) +
                                     " stattype " + std::to_string(stattype) + " scan " +
                                     std::to_string(scanmethod);
            for (int r = 0; r < nrep; ++r) EXPECT_EQ(whole.maxstat[r], split.maxstat[r]) << what;
            EXPECT_EQ(whole.minimum.expected, split.minimum.expected) << what;
            EXPECT_EQ(whole.minimum.lengths, split.minimum.lengths) << what;
            EXPECT_EQ(whole.minimum.windows, split.minimum.windows) << what;
            EXPECT_EQ(whole.direct.length, split.direct.length) << what;
            EXPECT_EQ(whole.direct.window, split.direct.window) << what;
          }
        }
      }
    }
  }
}

TEST(Evaluation, WindowOfEveryUsableAreaIsNotHighRate) {
  // Three usable areas and one excluded area; CLUSTERSIZE 3 lets one window
  // hold them all. baselinetotal carries a rounding residue above the window's sum,
  // which would make that window look high-rate.
  auto s = scantest::makestudy({{0, 0}, {0, 1}, {0, 2}, {0, 3}}, {{0, 1}, {1, 2}, {2, 3}},
                               {1.0, 1.0, 1.0, 0.0}, {1, 1, 1, 0}, 1, 3.0 + 1e-9);
  for (int scanmethod : {0, 1}) {
    auto settings = scantest::makesettings(1, 3, 0, scanmethod);
    s.nrep = 2;
    s.cases = {1, 1, 1, 1, 1, 1, 0, 0};
    s.casetotals = {3, 3};
    s.midpvalues.assign(8, 0.0);
    EvalTables tab, dir;
    prepare(settings, s, tab, false);
    prepare(settings, s, dir, true);
    scanrange(settings, s, tab, 0, 1);
    scanrange(settings, s, dir, 0, 1);
    EXPECT_EQ(tab.minimum.expected[3], s.baselinetotal);  // j = 3 only by the whole window
    EXPECT_EQ(tab.minimum.lengths[3], 0);
    // Taken as high-rate it would score about 1e-9; as it is, it scores 0
    // (and may still be the first window to reach the best value 0).
    EXPECT_LT(dir.maxstat[0], 1e-10);
    if (dir.direct.length == 3) {
      EXPECT_EQ(dir.maxstat[0], 0.0);
    }
  }
}

TEST(Evaluation, NoHighRateWindowAndTies) {
  // Uniform rates: nothing is high-rate. Direct evaluation keeps the first
  // window with statistic 0; the tables find no cluster.
  for (int model : {0, 1}) {
    auto s = scantest::makestudy({{0, 0}, {0, 1}, {0, 2}, {0, 3}}, {{0, 1}, {1, 2}, {2, 3}}, {10, 10, 10, 10},
                                 {2, 2, 2, 2, 2, 2, 2, 2}, 2);
    auto settings = scantest::makesettings(1, 2, model, 0);
    EvalTables dir;
    prepare(settings, s, dir, true);
    scanrange(settings, s, dir, 0, 1);
    EXPECT_EQ(dir.maxstat[0], 0.0);
    EXPECT_EQ(dir.maxstat[1], 0.0);
    EXPECT_EQ(dir.direct.length, 1);
    EXPECT_EQ(dir.direct.window[0], 0);
    if (model == 0) {
      EvalTables tab;
      prepare(settings, s, tab, false);
      scanrange(settings, s, tab, 0, 1);
      ClusterRecord cl;
      tablemaxima(s, tab, 1, cl);
      EXPECT_EQ(cl.nareas, 0);
      EXPECT_EQ(tab.maxstat[0], 0.0);
      EXPECT_EQ(tab.maxstat[1], 0.0);
    }
  }
  // Two equal single-area windows (areas 1 and 3): the one formed first stays.
  for (int model : {0, 1}) {
    auto s = scantest::makestudy({{0, 0}, {0, 1}, {0, 2}, {0, 3}}, {}, {10, 10, 10, 10}, {0, 3, 0, 3}, 1);
    auto settings = scantest::makesettings(1, 2, model, 0);
    s.nrep = 2;
    s.cases = {0, 0, 3, 3, 0, 0, 3, 3};
    s.casetotals = {6, 6};
    s.midpvalues.assign(8, 0.0);
    EvalTables dir;
    prepare(settings, s, dir, true);
    scanrange(settings, s, dir, 0, 1);
    EXPECT_GT(dir.maxstat[0], 0.0);
    EXPECT_EQ(dir.direct.length, 1);
    EXPECT_EQ(dir.direct.window[0], 1);
    if (model == 0) {
      EvalTables tab;
      prepare(settings, s, tab, false);
      scanrange(settings, s, tab, 0, 1);
      ClusterRecord cl;
      tablemaxima(s, tab, 1, cl);
      EXPECT_EQ(cl.nareas, 1);
      EXPECT_EQ(cl.areas, std::vector<qv::AreaIndex>{1});
      EXPECT_EQ(cl.cases, 3);
      EXPECT_EQ(cl.expected, 10.0);
      EXPECT_EQ(cl.statistic, dir.maxstat[0]);
    }
  }
}

TEST(Evaluation, RestrictionWithoutAnyCentrePassing) {
  // Every mid-p value equals RALPHA: no centre passes, no window is formed.
  auto s = scantest::makestudy({{0, 0}, {0, 1}, {0, 2}}, {{0, 1}, {1, 2}}, {1, 1, 1}, {3, 0, 0, 0, 0, 1}, 2);
  auto settings = scantest::makesettings(1, 2, 0, 0, 1);
  settings.ralpha = 0.25f;
  s.midpvalues.assign(6, 0.25);
  EvalTables dir, tab;
  prepare(settings, s, dir, true);
  prepare(settings, s, tab, false);
  scanrange(settings, s, dir, 0, 1);
  scanrange(settings, s, tab, 0, 1);
  EXPECT_EQ(dir.maxstat[0], -1.0);
  EXPECT_EQ(dir.maxstat[1], -1.0);
  EXPECT_EQ(dir.direct.length, 0);
  ClusterRecord cl;
  tablemaxima(s, tab, 1, cl);
  EXPECT_EQ(tab.maxstat[0], 0.0);
  EXPECT_EQ(tab.maxstat[1], 0.0);
  EXPECT_EQ(cl.nareas, 0);
  // Area 0 passes in replicate 1 only: replicate 0 still sees nothing.
  s.midprow(0)[1] = 0.1;
  EvalTables again;
  prepare(settings, s, again, true);
  scanrange(settings, s, again, 0, 1);
  EXPECT_EQ(again.maxstat[0], -1.0);
  EXPECT_EQ(again.maxstat[1], 0.0);
}
