// The replay of recorded windows over blocks of replicates (scans of two or
// more replicates) against the plain traversal (scans of one replicate), on
// studies full of exact ties: expected counts and populations take two values
// only, so many windows share their expected count and their cases, and the
// first of them must stay in every table. The replay runs on every
// instruction-set path this processor supports (scalar, AVX2, AVX-512), and so
// do the cache reads of the direct evaluation, checked here against the scalar
// loop as well.
#include "engine/replay.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/centrescan.h"
#include "engine/evaluate.h"
#include "engine/model.h"
#include "engine/simd.h"
#include "scan_fixture.h"

using namespace qv;

namespace {

struct Shape {
  int32_t N;
  int32_t nrep;
  double mean;  // mean cases per unit of expected count
  double edgeprob;
  int32_t clustersize;
};

Study tiedstudy(std::mt19937& rng, const Shape& shape, bool binomial) {
  std::uniform_int_distribution<int> coord(0, 5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::pair<double, double>> xy(shape.N);
  for (auto& p : xy) p = {coord(rng), coord(rng)};
  std::vector<std::pair<int, int>> edges;
  for (int i = 0; i < shape.N; ++i)
    for (int j = i + 1; j < shape.N; ++j)
      if (j == i + 1 || u(rng) < shape.edgeprob) edges.emplace_back(i, j);
  std::vector<double> baseline(shape.N);
  for (double& p : baseline) p = (u(rng) < 0.5 ? 1.0 : 2.0) * (binomial ? 1000.0 : 1.0);
  std::vector<int32_t> cases(static_cast<size_t>(shape.N) * shape.nrep);
  for (int i = 0; i < shape.N; ++i) {
    std::poisson_distribution<int> pd(shape.mean * (binomial ? baseline[i] / 1000.0 : baseline[i]));
    for (int r = 0; r < shape.nrep; ++r) {
      int c = pd(rng);
      if (binomial) c = std::min(c, static_cast<int>(baseline[i]));
      cases[static_cast<size_t>(i) * shape.nrep + r] = c;
    }
  }
  return scantest::makestudy(xy, edges, baseline, cases, shape.nrep);
}

void prepare(const Config& settings, const Study& s, EvalTables& t, bool direct) {
  if (direct) {
    Study big = s;
    big.casetotalmax = 100000000;
    prepareeval(settings, big, t);
    t.minimum.columns = s.casetotalmax + 1;
  } else {
    prepareeval(settings, s, t);
  }
  std::fill(t.maxstat.begin(), t.maxstat.end(), -1.0);
  if (t.evaluation == Evaluation::Tables)
    std::fill(t.minimum.expected.begin(), t.minimum.expected.end(), s.baselinetotal);
  t.direct.length = 0;
}

// Every centre, for the replicates of each range in turn: one centre at a
// time (scancentre), or all centres in one call (scancentres) with `chunk`
// windows recorded before each replay.
void scanranges(const Config& settings, const Study& s, EvalTables& t,
                const std::vector<std::pair<int32_t, int32_t>>& ranges, size_t chunk = 0,
                int64_t* mostwindows = nullptr, SimdPath simd = SimdPath::Scalar) {
  SearchState st;
  initsearch(settings, s, st);
  st.replay.simd = simd;
  int64_t most = 0;
  for (auto [first, last] : ranges) {
    if (chunk > 0) {
      st.replay.chunk = chunk;
      std::vector<int32_t> named;
      scancentres(settings, s, t, st, first, last, [&](int32_t c) { named.push_back(c); });
      EXPECT_EQ(static_cast<int32_t>(named.size()), s.N - s.nexcluded);
      continue;
    }
    for (int32_t c = 0; c < s.N; ++c) {
      const int64_t before = st.counters.windows;
      if (s.areastate[c] != AreaState::Excluded) scancentre(settings, s, t, st, c, first, last);
      most = std::max(most, st.counters.windows - before);
    }
  }
  if (mostwindows) *mostwindows = most;
}

// The same doubles, bit for bit (== would let -0.0 pass for 0.0).
bool samebits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

// The best observed window of the direct evaluation.
void expectsamewindow(const EvalTables& t, const EvalTables& ref, const std::string& where) {
  EXPECT_EQ(t.direct.length, ref.direct.length) << where;
  EXPECT_EQ(t.direct.centre, ref.direct.centre) << where;
  EXPECT_TRUE(std::equal(t.direct.window.begin(), t.direct.window.begin() + ref.direct.length,
                         ref.direct.window.begin()))
      << where;
}

}  // namespace

TEST(Replay, AgreesWithThePlainTraversalOnTiedStudies) {
  const Shape shapes[] = {
      {9, 40, 0.7, 0.4, 5},      // small counts: ties everywhere
      {16, 40, 200.0, 0.6, 14},  // more than one replicate block and window chunk
  };
  std::mt19937 rng(777);
  for (const Shape& shape : shapes) {
    for (int model : {0, 1}) {
      for (int direct : {0, 1}) {
        if (model == 1 && direct == 0) continue;
        for (int scanmethod : {0, 1}) {
          const std::string what = "N " + std::to_string(shape.N) + " model " + std::to_string(model) +
                                   " direct " + std::to_string(direct) + " scan " +
                                   std::to_string(scanmethod);
          Study s = tiedstudy(rng, shape, model == 1);
          auto settings = scantest::makesettings(shape.nrep - 1, shape.clustersize, model, scanmethod, 0);
          EvalTables plain;
          prepare(settings, s, plain, direct == 1);
          std::vector<std::pair<int32_t, int32_t>> singles;
          for (int32_t r = 0; r < shape.nrep; ++r) singles.emplace_back(r, r);
          scanranges(settings, s, plain, singles);
          // The scalar path's tables of the three scans below (simdpaths starts with it).
          EvalTables scalar[3];
          for (SimdPath simd : simdpaths()) {
            const std::string where = what + " " + simdname(simd);
            EvalTables replayed, together, later;
            prepare(settings, s, replayed, direct == 1);
            prepare(settings, s, together, direct == 1);
            prepare(settings, s, later, direct == 1);
            int64_t windows = 0;
            scanranges(settings, s, replayed, {{0, shape.nrep - 1}}, 0, &windows, simd);
            // Replays that end inside a centre's windows and span several centres.
            scanranges(settings, s, together, {{0, shape.nrep - 1}}, 1000, nullptr, simd);
            // Ranges that start after replicate 0 and in the middle of a vector.
            scanranges(settings, s, later, {{0, 0}, {1, 3}, {4, shape.nrep - 1}}, 0, nullptr, simd);
            if (shape.N == 16 && scanmethod == 0) {
              // The large shape really spans several blocks and replays.
              EXPECT_GT(windows, 1000) << where;
              if (direct == 0) {
                EXPECT_GT(static_cast<size_t>(shape.nrep) * plain.minimum.columns * sizeof(double),
                          kTableBlockBytes)
                    << where;
              }
            }
            if (direct == 1) {
              // The direct evaluation's cache reads give the scalar loop's maxima, bit for bit.
              const EvalTables* scans[] = {&replayed, &together, &later};
              for (int k = 0; k < 3; ++k) {
                if (simd == SimdPath::Scalar) {
                  scalar[k] = *scans[k];
                  continue;
                }
                EXPECT_TRUE(samebits(scans[k]->maxstat, scalar[k].maxstat)) << where << " scan " << k;
                expectsamewindow(*scans[k], scalar[k], where + " scan " + std::to_string(k));
              }
            }
            for (const EvalTables* t : {&replayed, &together, &later}) {
              EXPECT_EQ(t->maxstat, plain.maxstat) << where;
              EXPECT_EQ(t->direct.length, plain.direct.length) << where;
              EXPECT_EQ(t->direct.window, plain.direct.window) << where;
              EXPECT_EQ(t->minimum.expected, plain.minimum.expected) << where;
              EXPECT_EQ(t->minimum.lengths, plain.minimum.lengths) << where;
              // Only the entries that hold a window this scan are meaningful.
              for (int32_t j = 0; direct == 0 && j < plain.minimum.columns; ++j) {
                if (plain.minimum.expected[j] == s.baselinetotal) continue;
                const qv::AreaIndex* a =
                    t->minimum.windows.data() + static_cast<size_t>(j) * t->minimum.maxareas;
                const qv::AreaIndex* b =
                    plain.minimum.windows.data() + static_cast<size_t>(j) * plain.minimum.maxareas;
                EXPECT_TRUE(std::equal(a, a + plain.minimum.lengths[j], b)) << where << " entry " << j;
              }
            }
          }
        }
      }
    }
  }
}

// The session's SIMD option (a name as QORVEX_SIMD gives it) forces a path,
// lowered to what the processor runs; without it (or with a name it does not
// know) the widest supported path is taken.
TEST(Replay, OptionChoosesTheInstructionSetPath) {
  const SimdPath widest = simdpaths().back();
  const SimdPath avx2 = simdsupported(SimdPath::Avx2) ? SimdPath::Avx2 : SimdPath::Scalar;
  const struct {
    const char* value;
    SimdPath expected;
  } cases[] = {{nullptr, widest}, {"scalar", SimdPath::Scalar},
               {"avx2", avx2},    {"avx512", widest},
               {"AVX2", widest},  {"", widest}};
  std::mt19937 rng(1);
  const Study tiny = tiedstudy(rng, Shape{4, 4, 1.0, 0.5, 2}, false);
  for (const auto& c : cases) {
    EXPECT_EQ(chosensimd(simdwanted(c.value)), c.expected) << (c.value ? c.value : "(unset)");
    SearchState st;
    Config config = scantest::makesettings(3, 2, 0, 1, 0);
    config.simd = simdwanted(c.value);
    initsearch(config, tiny, st);
    EXPECT_EQ(st.replay.simd, c.expected) << (c.value ? c.value : "(unset)");
  }
  EXPECT_TRUE(simdsupported(SimdPath::Scalar));
}

// The direct accumulator fed the same windows on the scalar path and on every
// vector path. The maxima are set back before each window, so that every
// value a window gives shows in them, and compared bit for bit after each
// window; the kept window of the observed data is compared at the end. The
// windows are drawn so that the cache is tested where it can go wrong:
// - case counts come from a narrow range and replicate totals from three
//   values, so that lanes of one vector share a case count with different
//   totals (and must not take each other's value) or share both (and hit);
// - expected counts repeat, so that windows tie on their statistic; every
//   third replicate has no cases in any window, so its statistic is always the
//   0 of a window without an elevated rate (+0.0), and its maximum starts at
//   -0.0, which +0.0 does not exceed: a kernel that stored on `>=` changes
//   its bits;
// - the blocks of replicates are split at random, starting after replicate 0
//   and ending inside a vector, and each path must leave the maxima outside
//   the block alone;
// - some windows hold every usable area (no outside, statistic 0);
// - then come more windows than the vector paths' epochs, one block each:
//   a rare case count (40, a slot no other window uses) is put into the cache
//   by one window and asked for again, with another expected count, exactly
//   2^kEpochBits - 1 windows later, when the epochs have run out and come
//   round to the same one: the entry of the first window must not serve.
TEST(Replay, DirectCacheReadsAgreeWithTheScalarLoop) {
  constexpr int32_t kReps = 45;  // replicate 0 and 44 more: 2 full vectors of 16 and a part of one
  constexpr int32_t kWhole = 6;
  constexpr int32_t kSplit = 3000;                      // windows with the block split at random
  constexpr int32_t kRound = (1 << kEpochBits) - 1;     // windows until the epochs come round
  constexpr int32_t kWindows = kSplit + kRound + 1000;  // the rare windows: kSplit + 500 and a round later
  struct Window {
    double ez;
    int32_t d;
    int32_t cut1, cut2;  // the block is split into [0, cut1), [cut1, cut2), [cut2, kReps)
    std::vector<int32_t> cases;
    std::vector<qv::AreaIndex> areas;
  };
  for (int binomial : {0, 1}) {
    std::mt19937 rng(4242 + binomial);
    const double baselinetotal = binomial ? 1000.0 : 100.0;
    const int32_t totals[] = {50, 53, 61};
    // Binomial: populations, at least the cases; Poisson: a sixth of them.
    const double ezs[] = {12.0, 15.0, 20.0, 40.0, 80.0};
    const double scale = binomial ? 1.0 : 1.0 / 6.0;
    std::vector<int32_t> casetotals(kReps);
    for (int32_t& n : casetotals) n = totals[rng() % 3];
    std::vector<Window> windows(kWindows);
    std::uniform_int_distribution<int32_t> cut(0, kReps);
    int64_t sharedcase = 0;  // lanes of one vector with the case count of an earlier lane but another total
    for (int32_t k = 0; k < kWindows; ++k) {
      Window& w = windows[k];
      const bool rare = k == kSplit + 500 || k == kSplit + 500 + kRound;
      w.ez = (rare ? (k == kSplit + 500 ? 80.0 : 45.0) : ezs[rng() % 5]) * scale;
      w.d = rare ? 2 : 1 + static_cast<int32_t>(rng() % kWhole);
      w.cut1 = k < kSplit ? cut(rng) : 0;
      w.cut2 = k < kSplit ? cut(rng) : 0;
      if (w.cut1 > w.cut2) std::swap(w.cut1, w.cut2);
      w.cases.resize(kReps);
      for (int32_t r = 0; r < kReps; ++r)
        w.cases[r] = r % 3 == 1 ? 0 : (rare ? 40 : static_cast<int32_t>(rng() % 13));
      for (int32_t d = 0; d < w.d; ++d) w.areas.push_back(static_cast<qv::AreaIndex>(rng() % 100));
      for (int32_t r = 1; r < kReps; ++r) {
        for (int32_t q = 1 + (r - 1) / 16 * 16; q < r; ++q) {
          if (w.cases[q] == w.cases[r] && casetotals[q] != casetotals[r]) {
            ++sharedcase;
            break;
          }
        }
      }
    }
    EXPECT_GT(sharedcase, kWindows);

    // The maxima after each window, one row per window.
    auto run = [&](SimdPath simd, EvalTables& t, std::vector<double>& after) {
      t.maxstat.resize(kReps);
      t.direct.nullterms.resize(kReps);
      for (int32_t r = 0; r < kReps; ++r)
        t.direct.nullterms[r] = binomial ? BinLik::null(casetotals[r], baselinetotal)
                                         : PoisLik::null(casetotals[r], baselinetotal);
      t.direct.window.assign(kWhole, -1);
      t.direct.length = 0;
      t.direct.centre = -1;
      after.clear();
      DirectMemo memo;
      preparememo(memo);
      auto feed = [&](const auto& acc) {
        for (const Window& w : windows) {
          for (int32_t r = 0; r < kReps; ++r) t.maxstat[r] = r % 3 == 1 ? -0.0 : -1.0;
          const int32_t cuts[] = {0, w.cut1, w.cut2, kReps};
          for (int k = 0; k < 3; ++k) {
            if (cuts[k + 1] > cuts[k])
              acc.apply(cuts[k], cuts[k + 1] - cuts[k], w.cases.data() + cuts[k], w.areas.data(), w.d, w.ez);
          }
          after.insert(after.end(), t.maxstat.begin(), t.maxstat.end());
        }
      };
      if (binomial) {
        feed(DirectAccumulator<BinLik>{&t, casetotals.data(), baselinetotal, kWhole, &memo, simd});
      } else {
        feed(DirectAccumulator<PoisLik>{&t, casetotals.data(), baselinetotal, kWhole, &memo, simd});
      }
    };
    EvalTables scalar;
    std::vector<double> scalarafter;
    run(SimdPath::Scalar, scalar, scalarafter);
    // Most windows raise most maxima; the replicates without cases keep their -0.0.
    int64_t raised = 0;
    for (double m : scalarafter) raised += m > 0.0;
    EXPECT_GT(raised, static_cast<int64_t>(scalarafter.size()) / 3) << "binomial " << binomial;
    EXPECT_TRUE(std::signbit(scalarafter[1]) && scalarafter[1] == 0.0) << "binomial " << binomial;
    // The rare case count has a larger statistic in the second of its windows.
    const size_t first = static_cast<size_t>(kSplit + 500) * kReps,
                 second = first + static_cast<size_t>(kRound) * kReps;
    EXPECT_GT(scalarafter[second + 2], scalarafter[first + 2]) << "binomial " << binomial;
    EXPECT_GT(scalar.direct.length, 0);
    for (SimdPath simd : simdpaths()) {
      if (simd == SimdPath::Scalar) continue;
      const std::string where = std::string("binomial ") + std::to_string(binomial) + " " + simdname(simd);
      EvalTables t;
      std::vector<double> after;
      run(simd, t, after);
      EXPECT_TRUE(samebits(after, scalarafter)) << where;
      for (size_t j = 0, shown = 0; j < after.size() && shown < 5; ++j) {
        if (std::memcmp(&after[j], &scalarafter[j], sizeof(double)) == 0) continue;
        ADD_FAILURE() << where << ": window " << j / kReps << " replicate " << j % kReps << ": " << after[j]
                      << " against " << scalarafter[j];
        ++shown;
      }
      expectsamewindow(t, scalar, where);
    }
  }
}
