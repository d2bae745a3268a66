// The pruned flexible search: without its cuts it forms the full search's
// windows in the same order; its bound lies above the true maximum of the
// descendants at every inner window of small full enumerations, and it cuts
// no subtree that holds a window at the level; whole runs with and without
// pruning give the same maxima, clusters, ranks and p-values, bit for bit, on
// a table of studies (tied and untied data, excluded areas, secondary passes,
// both models, with and without restriction, one and two threads).
#include "engine/prune.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <iomanip>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/distance.h"
#include "engine/engine.h"
#include "engine/model.h"
#include "engine/session.h"
#include "engine/traverse.h"
#include "scan_fixture.h"

namespace {

using namespace qv;

constexpr double kInf = std::numeric_limits<double>::infinity();

const char* tailname(Tail tail) { return tail == Tail::High ? "high" : tail == Tail::Low ? "low" : "both"; }

// A recorded window of a search: its areas in window order and its statistic.
struct Formed {
  std::vector<qv::AreaIndex> areas;
  double value = 0;
};

// An inner window (one that the search may extend): where it stands in the
// sequence of windows, and what the bound saw there.
struct Inner {
  size_t at = 0;
  int32_t depth = 0;
  double sW = 0;
  int32_t n = 0;
  double e = 0;
  uint64_t reach = 0;  // the reachable areas (local mask)
  int32_t m = 0;       // how many of them may still join
};

// Records every window and every inner window; never cuts.
struct RecordAll {
  static constexpr bool active = true;
  static constexpr bool cuts = false;
  std::vector<Formed> windows;
  std::vector<Inner> inners;
  void window(const qv::AreaIndex* areas, int32_t d, double value) {
    windows.push_back(Formed{std::vector<qv::AreaIndex>(areas, areas + d), value});
  }
  void inner(const qv::AreaIndex*, int32_t d, double sW, int32_t n, double e, uint64_t reach, int32_t m) {
    inners.push_back(Inner{windows.size() - 1, d, sW, n, e, reach, m});
  }
};

// The windows of the full search (traverse.h) around one centre.
struct FullRecorder {
  std::vector<std::vector<qv::AreaIndex>>* out;
  void operator()(const qv::AreaIndex* areas, int32_t d, double, const int32_t*, int32_t, int32_t) const {
    out->emplace_back(areas, areas + d);
  }
};

template <class Lik>
PruneReplicate replicatefor(const Study& s, int32_t r, Tail tail = Tail::High) {
  PruneReplicate rep;
  rep.r = r;
  rep.tail = tail;
  rep.n = s.casetotals[r];
  rep.baselinetotal = s.baselinetotal;
  rep.null = Lik::null(rep.n, s.baselinetotal);
  rep.whole = s.N - s.nexcluded;
  return rep;
}

// The local areas of a centre in replicate r (cases, expected counts and
// usability), worked out here from the study.
template <class Gate>
uint64_t locals(const Study& s, const PruneCentre& pc, int32_t r, const Gate& gate, PruneScratch& ps) {
  uint64_t usable = 0;
  for (size_t i = 0; i < pc.areas.size(); ++i) {
    ps.lc[i] = s.casesrow(pc.areas[i])[r];
    ps.le[i] = s.baseline[pc.areas[i]];
    if (s.areastate[pc.areas[i]] == AreaState::Free && gate(pc.areas[i])) usable |= uint64_t{1} << i;
  }
  return usable;
}

// The pruned search of one centre for replicate r with `watch`, the level
// set to `level` (no window raises it when `fixed`).
template <class Lik, class Gate, class Watch>
void searchcentre(const Config& config, const Study& s, SearchState& st, int32_t centre, int32_t r,
                  const Gate& gate, Watch& watch, double level = -kInf, Tail tail = Tail::High) {
  PruneScratch& ps = st.prune;
  const PruneCentre& pc = prunecentre(config, s, st, centre);
  const uint64_t usable = locals(s, pc, r, gate, ps);
  if (!(usable & 1) || s.areastate[centre] != AreaState::Free) return;
  for (size_t i = 0; i < pc.areas.size(); ++i) ps.localof[pc.areas[i]] = static_cast<int32_t>(i);
  PruneReplicate rep = replicatefor<Lik>(s, r, tail);
  rep.raise(level);
  st.scratch.window[0] = static_cast<qv::AreaIndex>(centre);
  st.scratch.winexpected = s.baseline[centre];
  auto eval = [&](const qv::AreaIndex*, int32_t d, double ez, int32_t cz, bool) {
    return tailstatistic<Lik>(rep.tail, cz, ez, rep.n, rep.baselinetotal, d == rep.whole, rep.null);
  };
  prunedflex<Lik>(s, st.scratch, ps, pc, rep, ps.lc, ps.le, usable, gate, eval, watch);
  for (size_t i = 0; i < pc.areas.size(); ++i) ps.localof[pc.areas[i]] = -1;
}

// The largest statistic among the descendants of the inner window `in`: the
// windows after it until the search is back at its depth or above.
double descendantmax(const std::vector<Formed>& w, const Inner& in) {
  double best = -kInf;
  for (size_t j = in.at + 1; j < w.size() && static_cast<int32_t>(w[j].areas.size()) > in.depth; ++j)
    best = std::max(best, w[j].value);
  return best;
}

// What checkbound saw: inner windows with descendants, those where the chain
// bound equals the descendants' maximum, and wrong cuts (a subtree cut that
// holds a window at the threshold).
struct BoundCheck {
  int32_t inners = 0;
  int32_t tight = 0;
  int32_t cuts = 0;
  int32_t wrongcuts = 0;
};

// A fault put into the cut on purpose, to see the check find it: the threshold
// above the level by the margin instead of below it, every entry of the
// threshold table a relative 1e-7 too small, or the high-rate bound taken for
// a low-rate scan.
enum class Fault { None, Margin, Table, HighBound };

// Random small studies, a Poisson and a binomial kind; for every centre and a
// few replicates: the windows of the search without cuts are the full
// search's; at every inner window both bounds lie above every descendant; and
// for levels at and around the maxima of the descendants, the cut decision
// (the vertices tested against the threshold table) leaves every subtree that
// holds a window at the level's threshold.
// With low rates or both scanned, the bound is that of the side, or the
// larger of the two sides' (the gate of a low-rate scan with restriction is
// that of a low count; one for both sides forms each side's windows apart, so
// each is checked as a scan of its own side).
template <class Lik>
void checkbound(bool binomial, bool gated, BoundCheck& check, Fault fault = Fault::None,
                Tail tail = Tail::High) {
  std::mt19937 rng(binomial ? 11u : 7u);
  const int graphs = fault == Fault::None ? 120 : 12;
  for (int graph = 0; graph < graphs; ++graph) {
    const int32_t N = 6 + static_cast<int32_t>(rng() % 9);
    const int32_t nrep = 4;
    scantest::RandomStudy rs = scantest::randomstudy(rng, N, nrep, 0.35, 0.1, binomial);
    Study& s = rs.study;
    // A few areas of an earlier cluster, now and then.
    if (graph % 4 == 3) {
      for (int32_t a = 0; a < N; a += 5)
        if (s.areastate[a] == AreaState::Free) s.areastate[a] = AreaState::Reported;
    }
    for (int32_t a = 0; a < N; ++a)
      for (int32_t r = 0; r < nrep; ++r) s.midprow(a)[r] = std::uniform_real_distribution<double>(0, 1)(rng);
    // The low count's mid-p values: those of the high count mirrored.
    s.lowmidpvalues.assign(s.midpvalues.size(), 0.0);
    for (size_t k = 0; k < s.midpvalues.size(); ++k) s.lowmidpvalues[k] = 1 - s.midpvalues[k];
    Config config = scantest::makesettings(nrep - 1, std::max(rs.clustersize, 2), binomial ? 1 : 0, 0, 0);
    config.clustersize = std::min(config.clustersize, N - s.nexcluded);
    if (config.clustersize < 1) continue;
    SearchState st;
    ASSERT_TRUE(initsearch(config, s, st));
    EvalTables none;
    none.evaluation = Evaluation::Direct;
    prepareprune(config, s, none, st);
    for (int32_t r = 0; r < nrep; ++r) {
      for (int32_t centre = 0; centre < N; ++centre) {
        if (s.areastate[centre] == AreaState::Excluded) continue;
        const std::string where = "graph " + std::to_string(graph) + " r " + std::to_string(r) + " centre " +
                                  std::to_string(centre);
        MidpGate gate{&s, r, 0.6};
        LowMidpGate lowgate{&s, r, 0.6};
        const bool low = tail == Tail::Low;
        RecordAll all;
        if (gated && low) {
          searchcentre<Lik>(config, s, st, centre, r, lowgate, all, -kInf, tail);
        } else if (gated) {
          searchcentre<Lik>(config, s, st, centre, r, gate, all, -kInf, tail);
        } else {
          searchcentre<Lik>(config, s, st, centre, r, OpenGate{}, all, -kInf, tail);
        }

        // The same windows as the full search, in the same order.
        std::vector<std::vector<qv::AreaIndex>> full;
        if (s.areastate[centre] == AreaState::Free && (!gated || (low ? lowgate(centre) : gate(centre)))) {
          sortbydist(config, s, st, centre);
          st.scratch.window[0] = static_cast<qv::AreaIndex>(centre);
          st.scratch.winexpected = s.baseline[centre];
          if (gated && low) {
            flexsearch(s, st.scratch, FullRecorder{&full}, lowgate, 1, 0);
          } else if (gated) {
            flexsearch(s, st.scratch, FullRecorder{&full}, gate, 1, 0);
          } else {
            flexsearch(s, st.scratch, FullRecorder{&full}, OpenGate{}, 1, 0);
          }
          // flexsearch leaves its marks: the pruned search wants -2 outside its prefix.
          std::fill(st.scratch.marks.begin(), st.scratch.marks.end(), -2);
        }
        ASSERT_EQ(all.windows.size(), full.size()) << where;
        for (size_t k = 0; k < full.size(); ++k) ASSERT_EQ(all.windows[k].areas, full[k]) << where;

        const PruneReplicate base = replicatefor<Lik>(s, r, tail);
        PruneThresholds th;
        sizethresholds(th, s.casetotalmax);
        const PruneScratch& ps = st.prune;
        PruneOrder order = ps.order;
        for (const Inner& in : all.inners) {
          const double truth = descendantmax(all.windows, in);
          if (truth == -kInf) continue;  // no descendant
          ++check.inners;
          const double slack = 1e-12 * std::max(1.0, std::fabs(truth));
          PruneReach reach;
          gatherreach(in.reach, in.m, ps.lc, ps.le, reach);
          // The bound of each side scanned; the low-rate side's cheap vertex apart.
          double crude = -kInf, chain = -kInf;
          if (tail != Tail::Low) {
            crude = crudeceiling<Lik>(base, in.n, in.e, reach);
            chain = chainceiling<Lik>(base, in.n, in.e, reach, kInf);
          }
          if (tail != Tail::High) {
            // Without a stop, every vertex of the low-rate chain; the cheap
            // vertex (n, e + the m largest expected counts) worked out here.
            const double lowchain = lowceiling<Lik>(base, in.n, in.e, ps.lc, ps.le, in.reach, in.m, kInf);
            std::vector<double> es;
            for (uint64_t f = in.reach; f != 0; f &= f - 1) es.push_back(ps.le[std::countr_zero(f)]);
            std::sort(es.begin(), es.end(), std::greater<>());
            double B = 0;
            for (size_t k = 0; k < es.size() && static_cast<int32_t>(k) < in.m; ++k) B += es[k];
            const double lowcrude = es.empty() || lowchain == kInf
                                        ? lowchain
                                        : sidedstatistic<Lik, Tail::Low>(
                                              in.n, in.e + B, base.n, base.baselinetotal, false, base.null);
            EXPECT_GE(lowcrude + slack, lowchain) << where << " depth " << in.depth;
            crude = std::max(crude, lowcrude);
            chain = std::max(chain, lowchain);
          }
          EXPECT_LE(truth, std::max(in.sW, crude) + slack) << where << " depth " << in.depth;
          EXPECT_LE(truth, std::max(in.sW, chain) + slack) << where << " depth " << in.depth;
          if (chain == truth) ++check.tight;
          // Levels at the maxima themselves, just around them and above them: a
          // subtree is cut only when everything in it lies below the threshold,
          // and it is cut wherever the value of the bound lies clearly below it.
          const double levels[] = {truth,
                                   in.sW,
                                   truth * (1 + 1e-12),
                                   truth * (1 - 1e-12),
                                   0.5 * truth,
                                   std::nextafter(truth, kInf),
                                   std::nextafter(truth, -kInf),
                                   truth * (1 + 1e-8),
                                   truth * 1.01,
                                   2 * truth + 1};
          for (double level : levels) {
            PruneReplicate rep = base;
            rep.raise(level);
            const double threshold = rep.threshold;
            if (fault == Fault::Margin) rep.threshold = level + kPruneMargin * std::max(1.0, level);
            // Left to itself, the table answers most of these queries (a new
            // threshold each) from the statistic; filled beforehand, from its
            // entries alone: so in every third study, and with the fault.
            if (fault == Fault::Table || (fault == Fault::None && graph % 3 == 0)) {
              // The entries the cut may read: the window's cases and up to all reachable ones more.
              syncthresholds(th, rep);
              for (int32_t k = in.n; k <= std::min(rep.n, in.n + reach.T); ++k) {
                fillthreshold<Lik>(th, rep, k);
                if (fault == Fault::Table) th.entries[static_cast<size_t>(k)].limit *= 1 - 1e-7;
              }
            }
            if (fault == Fault::HighBound) rep.tail = Tail::High;
            const bool cut = cutsubtree<Lik>(rep, th, order, ps.lc, ps.le, in.n, in.e, in.sW, in.reach, in.m);
            if (cut) {
              ++check.cuts;
              if (!(truth < threshold)) ++check.wrongcuts;
            }
            if (fault == Fault::None) {
              if (cut) {
                EXPECT_LT(truth, rep.threshold) << where << " depth " << in.depth << " level " << level;
              }
              const double clear = rep.threshold - 1e-6 * std::max(1.0, rep.threshold);
              if (std::max(in.sW, chain) < clear) {
                EXPECT_TRUE(cut) << where << " depth " << in.depth << " level " << level;
              }
            }
          }
        }
      }
    }
  }
}

TEST(PruneBound, PoissonAboveEveryDescendant) {
  BoundCheck check;
  checkbound<PoisLik>(false, false, check);
  checkbound<PoisLik>(false, true, check);
  // The check met many inner windows, the bound is often exactly a
  // descendant, and the table-tested cut often cuts.
  EXPECT_GT(check.inners, 5000);
  EXPECT_GT(check.tight, 500);
  EXPECT_GT(check.cuts, 5000);
  EXPECT_EQ(check.wrongcuts, 0);
}

TEST(PruneBound, BinomialAboveEveryDescendant) {
  BoundCheck check;
  checkbound<BinLik>(true, false, check);
  checkbound<BinLik>(true, true, check);
  EXPECT_GT(check.inners, 5000);
  EXPECT_GT(check.tight, 500);
  EXPECT_GT(check.cuts, 5000);
  EXPECT_EQ(check.wrongcuts, 0);
}

// The same for low rates and for both, each model, with and without
// restriction.
TEST(PruneBound, LowRatesAndBothAboveEveryDescendant) {
  for (Tail tail : {Tail::Low, Tail::Both}) {
    for (int model = 0; model < 2; ++model) {
      BoundCheck check;
      for (int gated = 0; gated < (tail == Tail::Low ? 2 : 1); ++gated) {
        if (model == 0) {
          checkbound<PoisLik>(false, gated == 1, check, Fault::None, tail);
        } else {
          checkbound<BinLik>(true, gated == 1, check, Fault::None, tail);
        }
      }
      const std::string what =
          std::string(tail == Tail::Low ? "low" : "both") + (model ? " binomial" : " poisson");
      EXPECT_GT(check.inners, 2000) << what;
      EXPECT_GT(check.tight, 200) << what;
      EXPECT_GT(check.cuts, 2000) << what;
      EXPECT_EQ(check.wrongcuts, 0) << what;
    }
  }
}

// The check has teeth: a threshold a margin above the level, or a table whose
// entries are a relative 1e-7 too small, cuts subtrees that hold a window at
// the level, and the check sees them.
TEST(PruneBound, CheckFindsAFaultyMarginOrTable) {
  for (Fault fault : {Fault::Margin, Fault::Table}) {
    BoundCheck poisson, binomial;
    checkbound<PoisLik>(false, false, poisson, fault);
    checkbound<BinLik>(true, false, binomial, fault);
    const char* what = fault == Fault::Margin ? "margin" : "table";
    EXPECT_GT(poisson.wrongcuts, 0) << what;
    EXPECT_GT(binomial.wrongcuts, 0) << what;
  }
  // For low rates and both: the margin on the wrong side, and for low rates
  // the high-rate bound in place of the low-rate one.
  for (Tail tail : {Tail::Low, Tail::Both}) {
    for (Fault fault : {Fault::Margin, Fault::HighBound}) {
      if (fault == Fault::HighBound && tail == Tail::Both) continue;
      BoundCheck poisson, binomial;
      checkbound<PoisLik>(false, false, poisson, fault, tail);
      checkbound<BinLik>(true, false, binomial, fault, tail);
      const std::string what = std::string(tail == Tail::Low ? "low " : "both ") +
                               (fault == Fault::Margin ? "margin" : "high-rate bound");
      EXPECT_GT(poisson.wrongcuts, 0) << what;
      EXPECT_GT(binomial.wrongcuts, 0) << what;
    }
  }
}

// The low-rate chain by hand: a window of 2 cases in 5 expected (40 of 40
// in all), three reachable areas of which two may join: 0 cases in 3, 1 in 4
// and 5 in 6. The clip is the two largest expected counts, 10; in ascending
// rate the vertices are (0, 3), (1, 7) and, where the third area's edge
// crosses b = 10 (half of it: 2.5 cases, rounded down to 2), (3, 10). The
// bound is the largest of their low-rate statistics, worked out here from the
// likelihood; the cheap vertex (0, 10) lies above it. A window whose
// reachable areas could take the outside below a twentieth of the total gets
// no bound.
TEST(PruneBound, LowRateChainVerticesAndTheClip) {
  PruneReplicate rep;
  rep.tail = Tail::Low;
  rep.n = 40;
  rep.baselinetotal = 40;
  rep.null = PoisLik::null(40, 40.0);
  const int32_t lc[] = {2, 0, 1, 5};
  const double le[] = {5, 3, 4, 6};
  const uint64_t reach = 0b1110;
  auto llr = [](double n, double e) {
    const double C = 40;
    return n * std::log(n / e) + (C - n) * std::log((C - n) / (C - e));
  };
  const double v1 = llr(2, 8), v2 = llr(3, 12), v3 = llr(5, 15);
  const double want = std::max({v1, v2, v3});
  const double got = lowceiling<PoisLik>(rep, 2, 5.0, lc, le, reach, 2, kInf);
  EXPECT_NEAR(got, want, 1e-12 * want);
  const double crude = llr(2, 15);
  EXPECT_GT(crude, want);
  // A finite stop above the cheap vertex: the cheap vertex alone answers.
  EXPECT_NEAR(lowceiling<PoisLik>(rep, 2, 5.0, lc, le, reach, 2, crude * 2), crude, 1e-12 * crude);
  // A stop between the first vertex and the bound: the first vertex at or above it.
  EXPECT_NEAR(lowceiling<PoisLik>(rep, 2, 5.0, lc, le, reach, 2, v1), v1, 1e-12 * v1);
  // Nothing reachable: no descendant.
  EXPECT_EQ(lowceiling<PoisLik>(rep, 2, 5.0, lc, le, 0, 2, kInf), -kInf);
  // All three may join: e + B = 18 of 40, far from the edge; with the window
  // at 26 expected, 26 + 13 = 39 leaves less than a twentieth outside.
  EXPECT_LT(lowceiling<PoisLik>(rep, 2, 5.0, lc, le, reach, 3, kInf), kInf);
  EXPECT_EQ(lowceiling<PoisLik>(rep, 2, 26.0, lc, le, reach, 3, kInf), kInf);
}

// The chain's vertices by hand: two areas with cases, the second crossing the
// case cap T part of the way; the bound is the larger of the two vertices'
// statistics, worked out here from the likelihood terms.
TEST(PruneBound, ChainVerticesAndTheCrossingOfTheCap) {
  PruneReplicate rep;
  rep.n = 40;
  rep.baselinetotal = 40.0;
  rep.null = PoisLik::null(40, 40.0);
  rep.whole = 100;
  PruneReach reach;
  reach.count = 2;
  reach.c[0] = 5;  // rate 2.5, after the sort second
  reach.e[0] = 2.0;
  reach.c[1] = 5;  // rate 5
  reach.e[1] = 1.0;
  reach.T = 7;
  reach.rmax = 5.0;
  const int32_t n = 3;
  const double e = 2.0;
  auto s = [&](int32_t cz, double ez) { return poisloglik(cz, ez, 40, 40.0) - rep.null; };
  const double first = s(n + 5, e + 1.0);
  const double crossing = s(n + 7, e + (1.0 + 2.0 * 2.0 / 5.0));
  EXPECT_GT(crossing, first);
  EXPECT_EQ(chainceiling<PoisLik>(rep, n, e, reach, kInf), crossing);
  EXPECT_EQ(reach.c[0], 5);
  EXPECT_EQ(reach.e[0], 1.0);
  // The crude bound: all T cases at the highest rate.
  EXPECT_EQ(crudeceiling<PoisLik>(rep, n, e, reach), s(n + 7, e + 7.0 / 5.0));
  // It stops at the first vertex at or above `stop`.
  EXPECT_EQ(chainceiling<PoisLik>(rep, n, e, reach, first), first);
}

// The threshold table against the statistic itself, both models, thresholds
// from tiny to beyond what few cases can reach. For every case count k: the
// entry's hold reaches the threshold and its limit does not; bisection on the
// statistic finds no point above the limit that reaches it, and the limit lies
// within a relative 1e-9 of the root; above the limit the statistic stays
// below the threshold. Filled in ascending order (each entry starting from
// the previous one's root) and in a scrambled one.
template <class Lik>
void checkthresholds(int32_t n, double etot, int32_t& finite) {
  const bool binomial = std::is_same_v<Lik, BinLik>;
  std::mt19937 rng(static_cast<unsigned>(n));
  PruneReplicate rep;
  rep.n = n;
  rep.baselinetotal = etot;
  rep.null = Lik::null(n, etot);
  // One table kept over the rising thresholds, as a replicate's level rises,
  // and a fresh one for each threshold, filled in a scrambled order.
  PruneThresholds rising;
  sizethresholds(rising, n);
  for (double t : {1e-12, 1e-6, 0.5, 3.0, 12.7, 40.0, 300.0}) {
    rep.threshold = t;
    PruneThresholds fresh;
    sizethresholds(fresh, n);
    std::vector<int32_t> order(static_cast<size_t>(n) + 1);
    for (int32_t k = 0; k <= n; ++k) order[static_cast<size_t>(k)] = k;
    std::shuffle(order.begin(), order.end(), rng);
    syncthresholds(fresh, rep);
    for (int32_t k : order) fillthreshold<Lik>(fresh, rep, k);
    syncthresholds(rising, rep);
    for (int32_t k = 0; k <= n; ++k) fillthreshold<Lik>(rising, rep, k);
    for (const PruneThresholds* th : {&rising, &fresh}) {
      auto stat = [&](int32_t k, double x) { return windowstatistic<Lik>(k, x, n, etot, false, rep.null); };
      for (int32_t k = 0; k <= n; ++k) {
        const std::string where = std::string(binomial ? "binomial" : "poisson") + " n " + std::to_string(n) +
                                  " t " + std::to_string(t) + " k " + std::to_string(k) +
                                  (th == &rising ? " rising" : " fresh");
        const PruneThreshold& en = th->entries[static_cast<size_t>(k)];
        const double limit = en.limit;
        const double floor = binomial ? k : 0.0;
        const double h = k * etot / n;
        if (k == 0) {
          EXPECT_EQ(limit, -kInf) << where;
          continue;
        }
        // Only a threshold at the rounding of the statistic near 0 may leave an entry open.
        if (t >= 1e-6) {
          EXPECT_LT(limit, kInf) << where;
        }
        if (limit == kInf) continue;
        ++finite;
        EXPECT_LT(stat(k, limit), t) << where;
        if (limit > floor) {
          EXPECT_GE(stat(k, en.hold), t) << where;
          EXPECT_LT(en.hold, limit) << where;
          EXPECT_LE(limit - en.hold, 1e-9 * limit) << where;
        } else {
          EXPECT_EQ(limit, floor) << where;  // even the floor lies below the threshold
        }
        // The computed statistic is monotone only up to its rounding: at a
        // few ulps of x its values scatter by about 1e-15 of its terms, and
        // near the high-rate boundary, where it is flat, by up to 1e-13. So
        // "below" is checked to within 1e-12 of the threshold, which the
        // search's margin (1e-9) covers.
        const double noise = 1e-12 * std::max(1.0, t);
        // Bisection on the statistic: the last point that reaches t is not
        // above the limit, and the first that does not is not far below it.
        double lo = floor, hi = h;
        if (t > 1e-9 && stat(k, hi) < t && !(stat(k, lo) < t)) {
          for (int i = 0; i < 200; ++i) {
            const double mid = 0.5 * (lo + hi);
            if (mid <= lo || mid >= hi) break;
            (stat(k, mid) >= t ? lo : hi) = mid;
          }
          // A point above the limit reaches t only by the rounding.
          if (lo > limit) {
            EXPECT_LT(stat(k, lo), t + noise)
                << where << std::setprecision(17) << " lo " << lo << " limit " << limit;
          }
          EXPECT_LE(limit, hi * (1 + 1e-9)) << where;
        }
        // Above the limit, up to the whole expected count, the statistic stays below t.
        for (int j = 1; j <= 24; ++j) {
          const double x = limit + (etot - limit) * std::pow(2.0, -j);
          EXPECT_LT(stat(k, x), t + noise) << where << " x " << x;
        }
        EXPECT_LT(stat(k, std::nextafter(limit, kInf)), t + noise) << where;
      }
    }
  }
}

TEST(PruneThresholdTable, EntriesBracketTheRoot) {
  int32_t finite = 0;
  checkthresholds<PoisLik>(667, 667.0, finite);
  checkthresholds<PoisLik>(40, 55.5, finite);
  checkthresholds<PoisLik>(3, 2.0, finite);
  checkthresholds<BinLik>(200, 5000.0, finite);
  checkthresholds<BinLik>(60, 90.0, finite);
  checkthresholds<BinLik>(5, 7.0, finite);
  EXPECT_GT(finite, 10000);
}

// The table belongs to one statistic and its threshold: its answers are
// always those of the statistic in force, whether an entry gives them, one
// filled for a lower threshold (which still proves "below" after the level has
// risen), or the statistic itself (the first two queries an entry cannot
// answer at one threshold). Another replicate (another case total and null
// term) or a lower threshold is not answered from older entries.
TEST(PruneThresholdTable, FollowsTheLevelAndTheReplicate) {
  PruneThresholds th;
  sizethresholds(th, 100);
  PruneReplicate a;
  a.n = 100;
  a.baselinetotal = 100.0;
  a.null = PoisLik::null(a.n, a.baselinetotal);
  a.raise(8.0);
  PruneReplicate b = a;
  b.n = 90;
  b.null = PoisLik::null(b.n, b.baselinetotal);
  PruneReplicate c = a;
  c.raise(12.0);
  int32_t wrong = 0, open = 0;
  auto agrees = [&](const PruneReplicate& rep) {
    syncthresholds(th, rep);
    for (int32_t k = 1; k <= rep.n; k += 3) {
      for (double x :
           {0.3 * k, 0.5 * k, 0.65 * k, 0.8 * k, 0.9 * k, 1.0 * k, std::min(1.3 * k, rep.baselinetotal)}) {
        const PruneThreshold before = th.entries[static_cast<size_t>(k)];
        const bool below = belowthreshold<PoisLik>(th, rep, k, x);
        const double value = windowstatistic<PoisLik>(k, x, rep.n, rep.baselinetotal, false, rep.null);
        // "below" is never wrong; "may reach" is wrong only within a current
        // entry's bracket.
        if (below != (value < rep.threshold)) {
          const PruneThreshold& en = th.entries[static_cast<size_t>(k)];
          if (below || en.t != rep.threshold || x > en.limit) ++wrong;
          ++open;
        }
        // An older entry is only ever used to prove "below".
        if (before.series == th.series && before.t < rep.threshold && !below) {
          EXPECT_FALSE(x > before.limit) << k << " " << x;
        }
      }
    }
  };
  agrees(a);
  const int64_t first = th.fills;
  EXPECT_GT(first, 0);
  agrees(a);
  EXPECT_EQ(th.fills, first);  // every entry current: nothing filled again
  agrees(c);                   // a higher threshold: the older entries prove some
  const int64_t raised = th.fills - first;
  EXPECT_LT(raised, first);
  agrees(b);  // another replicate: filled again
  EXPECT_GT(th.fills - first - raised, 0);
  agrees(a);  // back to the first, at its lower threshold
  agrees(c);
  EXPECT_EQ(wrong, 0);
  EXPECT_LT(open, 20);
  // A table smaller than the case total: beyond it, the statistic answers.
  PruneThresholds small;
  sizethresholds(small, 40);
  syncthresholds(small, a);
  for (int32_t k = 41; k <= a.n; ++k) {
    for (double x : {0.5 * k, 0.7 * k, 0.9 * k}) {
      const double value = windowstatistic<PoisLik>(k, x, a.n, a.baselinetotal, false, a.null);
      EXPECT_EQ(belowthreshold<PoisLik>(small, a, k, x), value < a.threshold) << k << " " << x;
    }
  }
  EXPECT_EQ(small.fills, 0);
}

// The greedy start is a window of the search: never above the maximum, for
// high rates, low rates (grown by the lowest rate) and both (the larger of
// the two starts).
TEST(PruneBound, GreedyStartNeverAboveTheMaximum) {
  for (Tail tail : {Tail::High, Tail::Low, Tail::Both}) {
    std::mt19937 rng(5);
    int32_t below = 0, reached = 0;
    for (int graph = 0; graph < 100; ++graph) {
      const int32_t N = 6 + static_cast<int32_t>(rng() % 9);
      scantest::RandomStudy rs = scantest::randomstudy(rng, N, 3, 0.35, 0.1);
      Study& s = rs.study;
      Config config = scantest::makesettings(2, std::max(rs.clustersize, 2));
      config.clustersize = std::min(config.clustersize, N - s.nexcluded);
      SearchState st;
      ASSERT_TRUE(initsearch(config, s, st));
      EvalTables none;
      prepareprune(config, s, none, st);
      for (int32_t r = 0; r < 3; ++r) {
        for (int32_t centre = 0; centre < N; ++centre) {
          if (s.areastate[centre] != AreaState::Free) continue;
          RecordAll all;
          searchcentre<PoisLik>(config, s, st, centre, r, OpenGate{}, all, -kInf, tail);
          double best = -kInf;
          for (const Formed& f : all.windows) best = std::max(best, f.value);
          const PruneCentre& pc = prunecentre(config, s, st, centre);
          const uint64_t usable = locals(s, pc, r, OpenGate{}, st.prune);
          const PruneReplicate rep = replicatefor<PoisLik>(s, r, tail);
          double greedy = -kInf;
          if (tail != Tail::Low) greedy = greedywindow<PoisLik>(rep, pc, st.prune.lc, st.prune.le, usable);
          if (tail != Tail::High)
            greedy = std::max(greedy, greedylow<PoisLik>(rep, pc, st.prune.lc, st.prune.le, usable));
          EXPECT_LE(greedy, best * (1 + 1e-12))
              << tailname(tail) << " " << graph << " " << r << " " << centre;
          if (greedy < best) ++below;
          if (greedy > 0 && greedy >= best * (1 - 1e-12)) ++reached;
        }
      }
    }
    // Often short of the maximum, often at it.
    EXPECT_GT(below, 0) << tailname(tail);
    EXPECT_GT(reached, 0) << tailname(tail);
  }
}

// ---------------------------------------------------------------------------
// Whole runs through the API, pruned and full.

struct MapSpec {
  std::string name;
  int32_t rows = 6, cols = 6;
  bool queen = false;
  bool tied = false;     // every area alike but two mirrored hot spots of equal counts
  int32_t excluded = 0;  // areas with population 0
  double scale = 1;      // expected counts per area (Poisson); large ones make the evaluation direct
  unsigned seed = 1;
  bool spotted = false;  // a hot spot in every block of 4 x 4 areas, for many secondary clusters
};

StudyInput makemap(const MapSpec& m, bool binomial) {
  StudyInput in;
  std::mt19937 rng(m.seed);
  const int32_t N = m.rows * m.cols;
  in.metric = Metric::Planar;
  std::vector<std::vector<int32_t>> nb(static_cast<size_t>(N));
  auto link = [&](int32_t a, int32_t b) {
    nb[static_cast<size_t>(a)].push_back(b);
    nb[static_cast<size_t>(b)].push_back(a);
  };
  for (int32_t r = 0; r < m.rows; ++r) {
    for (int32_t c = 0; c < m.cols; ++c) {
      const int32_t i = r * m.cols + c;
      in.names.push_back("a" + std::to_string(i));
      // Tied maps sit on an exact lattice (equal distances); the others are jittered.
      const double jx = m.tied ? 0 : std::uniform_real_distribution<double>(-0.2, 0.2)(rng);
      const double jy = m.tied ? 0 : std::uniform_real_distribution<double>(-0.2, 0.2)(rng);
      in.first.push_back(c + jx);
      in.second.push_back(r + jy);
      if (c + 1 < m.cols) link(i, i + 1);
      if (r + 1 < m.rows) link(i, i + m.cols);
      if (m.queen && r + 1 < m.rows && c + 1 < m.cols) link(i, i + m.cols + 1);
      if (m.queen && r + 1 < m.rows && c > 0) link(i, i + m.cols - 1);
      double pop = binomial ? 200.0 : m.scale;
      if (!m.tied) {
        pop = binomial ? std::uniform_int_distribution<int>(50, 400)(rng)
                       : std::uniform_real_distribution<double>(0.5, 4.0)(rng) * m.scale;
      }
      // Hot spots: the top left corner, and in tied maps its mirror image.
      const bool hot = (r < 2 && c < 2) || (m.tied && r >= m.rows - 2 && c >= m.cols - 2) ||
                       (m.spotted && r % 4 < 2 && c % 4 < 2);
      const double mean = (binomial ? pop * 0.05 : pop) * (hot ? 2.2 : 1.0);
      int32_t obs =
          m.tied ? static_cast<int32_t>(std::lround(mean)) : std::poisson_distribution<int>(mean)(rng);
      if (binomial) obs = std::min<int32_t>(obs, static_cast<int32_t>(pop));
      in.observed.push_back(obs);
      in.population.push_back(pop);
    }
  }
  for (int32_t k = 0; k < m.excluded; ++k) in.population[static_cast<size_t>((7 * k + 3) % N)] = 0;
  in.offsets.push_back(0);
  for (int32_t i = 0; i < N; ++i) {
    for (int32_t j : nb[static_cast<size_t>(i)]) in.neighbours.push_back(j);
    in.offsets.push_back(static_cast<int64_t>(in.neighbours.size()));
  }
  return in;
}

bool samebits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expectsameruns(const RunResult& a, const RunResult& b, const std::string& where) {
  ASSERT_EQ(a.maxima.size(), b.maxima.size()) << where;
  for (size_t i = 0; i < a.maxima.size(); ++i)
    ASSERT_TRUE(samebits(a.maxima[i], b.maxima[i])) << where << " replicate " << i;
  ASSERT_EQ(a.clusters.size(), b.clusters.size()) << where;
  for (size_t k = 0; k < a.clusters.size(); ++k) {
    const ClusterResult& x = a.clusters[k];
    const ClusterResult& y = b.clusters[k];
    EXPECT_EQ(x.areas, y.areas) << where << " cluster " << k;
    EXPECT_EQ(x.cases, y.cases) << where << " cluster " << k;
    EXPECT_TRUE(samebits(x.expected, y.expected)) << where << " cluster " << k;
    EXPECT_TRUE(samebits(x.statistic, y.statistic)) << where << " cluster " << k;
    EXPECT_EQ(x.rank, y.rank) << where << " cluster " << k;
    EXPECT_TRUE(samebits(x.pvalue, y.pvalue)) << where << " cluster " << k;
  }
  EXPECT_TRUE(samebits(a.critical01, b.critical01)) << where;
  EXPECT_TRUE(samebits(a.critical05, b.critical05)) << where;
}

struct RunSpec {
  MapSpec map;
  bool binomial = false;
  bool restricted = false;
  float ralpha = 0.5f;
  int32_t simcount = 99;
  int32_t clustersize = 10;
  Tail tail = Tail::High;
};

RunResult runonce(const RunSpec& spec, bool prune, int32_t threads, int64_t* windows = nullptr) {
  Scan scan(makemap(spec.map, spec.binomial));
  scan.config.model = spec.binomial ? Model::Binomial : Model::Poisson;
  scan.config.window = Window::Flexible;
  scan.config.statistic = spec.restricted ? Statistic::Restricted : Statistic::Plain;
  scan.config.ralpha = spec.ralpha;
  scan.config.tail = spec.tail;
  scan.config.simcount = spec.simcount;
  scan.config.clustersize = spec.clustersize;
  scan.config.threads = threads;
  scan.config.hardwarethreads = threads;
  scan.config.prune = prune;
  scan.config.forceprune = prune;
  RunResult r = scan.run();
  if (windows) *windows = r.windows;
  return r;
}

TEST(PruneRuns, SameResultsAsTheFullSearch) {
  std::vector<RunSpec> specs;
  const MapSpec maps[] = {
      {"grid", 6, 6, false, false, 0, 1, 3},        {"queen", 6, 7, true, false, 3, 1, 4},
      {"tied", 6, 6, false, true, 0, 1, 5},         {"tied-queen", 5, 5, true, true, 0, 1, 6},
      {"tied-excluded", 6, 6, true, true, 2, 1, 7}, {"direct", 6, 6, true, false, 1, 3000, 8},
  };
  for (const MapSpec& m : maps) {
    for (int model = 0; model < 2; ++model) {
      if (model == 1 && m.scale > 1) continue;
      for (int restricted = 0; restricted < 2; ++restricted) {
        for (Tail tail : {Tail::High, Tail::Low, Tail::Both}) {
          RunSpec s;
          s.map = m;
          s.binomial = model == 1;
          s.restricted = restricted == 1;
          s.clustersize = m.tied ? 12 : 10;
          s.tail = tail;
          specs.push_back(s);
        }
      }
    }
  }
  int32_t pruned[3] = {};  // by tail
  for (const RunSpec& s : specs) {
    const std::string where = s.map.name + (s.binomial ? " binomial" : " poisson") +
                              (s.restricted ? " restricted " : " ") + tailname(s.tail);
    int64_t fullwindows = 0, prunedwindows = 0;
    const RunResult full = runonce(s, false, 1, &fullwindows);
    ASSERT_GE(full.clusters.size(), 1u) << where;
    for (int32_t threads : {1, 2}) {
      const RunResult cut = runonce(s, true, threads, &prunedwindows);
      expectsameruns(full, cut, where + " threads " + std::to_string(threads));
    }
    if (prunedwindows < fullwindows) ++pruned[static_cast<int>(s.tail)];
  }
  // The bound really cut in most of these studies, on every side scanned.
  for (Tail tail : {Tail::High, Tail::Low, Tail::Both})
    EXPECT_GT(pruned[static_cast<int>(tail)], static_cast<int32_t>(specs.size()) / 6) << tailname(tail);
}

// Secondary passes with many clusters, and the windows of reported clusters
// barred: a map of several hot spots, run until a cluster ranks last.
TEST(PruneRuns, SecondaryPassesAsTheFullSearch) {
  RunSpec s;
  s.map = {"wide", 8, 12, true, false, 2, 1, 21, true};
  s.simcount = 19;
  s.clustersize = 9;
  for (int model = 0; model < 2; ++model) {
    for (Tail tail : {Tail::High, Tail::Low, Tail::Both}) {
      s.binomial = model == 1;
      s.tail = tail;
      const RunResult full = runonce(s, false, 1);
      const RunResult cut = runonce(s, true, 2);
      EXPECT_GE(full.clusters.size(), tail == Tail::Low ? 1u : 3u);
      expectsameruns(full, cut, std::string(s.binomial ? "binomial " : "poisson ") + tailname(tail));
    }
  }
}

}  // namespace
