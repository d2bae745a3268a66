// The replay of recorded windows over blocks of replicates (scans of two or
// more replicates) against the plain traversal (scans of one replicate), on
// studies full of exact ties: expected counts and populations take two values
// only, so many windows share their expected count and their cases, and the
// first of them must stay in every table.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/evaluate.h"
#include "engine/likelihood.h"
#include "engine/replay.h"
#include "engine/search.h"
#include "scan_fixture.h"

using namespace qv;

namespace {

struct Shape {
  int32_t N;
  int32_t nrep;
  double mean;       // mean cases per unit of expected count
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
  std::vector<double> popul(shape.N);
  for (double& p : popul) p = (u(rng) < 0.5 ? 1.0 : 2.0) * (binomial ? 1000.0 : 1.0);
  std::vector<int32_t> cases(static_cast<size_t>(shape.N) * shape.nrep);
  for (int i = 0; i < shape.N; ++i) {
    std::poisson_distribution<int> pd(shape.mean * (binomial ? popul[i] / 1000.0 : popul[i]));
    for (int r = 0; r < shape.nrep; ++r) {
      int c = pd(rng);
      if (binomial) c = std::min(c, static_cast<int>(popul[i]));
      cases[static_cast<size_t>(i) * shape.nrep + r] = c;
    }
  }
  return scantest::makestudy(xy, edges, popul, cases, shape.nrep);
}

void prepare(const Config& settings, const Study& s, EvalTables& t, bool direct) {
  if (direct) {
    Study big = s;
    big.nGmax = 100000000;
    prepareeval(settings, big, t);
    t.ncol = s.nGmax + 1;
  } else {
    prepareeval(settings, s, t);
  }
  std::fill(t.maxstat.begin(), t.maxstat.end(), -1.0);
  if (t.evaluation == Evaluation::Tables) std::fill(t.minmZ.begin(), t.minmZ.end(), s.populsum);
  t.MLC_zlength = 0;
}

// Every centre, for the replicates of each range in turn: one centre at a
// time (scancentre), or all centres in one call (scancentres) with `chunk`
// windows recorded before each replay.
void scanranges(const Config& settings, const Study& s, EvalTables& t,
                const std::vector<std::pair<int32_t, int32_t>>& ranges, size_t chunk = 0,
                int64_t* mostwindows = nullptr) {
  SearchState st;
  initsearch(settings, s, st);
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
      if (s.detectedarea[c] != AreaState::Excluded) scancentre(settings, s, t, st, c, first, last);
      most = std::max(most, st.counters.windows - before);
    }
  }
  if (mostwindows) *mostwindows = most;
}

}  // namespace

TEST(Replay, AgreesWithThePlainTraversalOnTiedStudies) {
  const Shape shapes[] = {
      {9, 40, 0.7, 0.4, 5},     // small counts: ties everywhere
      {16, 40, 200.0, 0.6, 14},  // more than one replicate block and window chunk
  };
  std::mt19937 rng(777);
  for (const Shape& shape : shapes) {
    for (int model : {0, 1}) {
      for (int direct : {0, 1}) {
        if (model == 1 && direct == 0) continue;
        for (int scanmethod : {0, 1}) {
          const std::string what = "N " + std::to_string(shape.N) + " model " + std::to_string(model) +
                                   " direct " + std::to_string(direct) + " scan " + std::to_string(scanmethod);
          Study s = tiedstudy(rng, shape, model == 1);
          auto settings = scantest::makesettings(shape.nrep - 1, shape.clustersize, model, scanmethod, 0);
          EvalTables replayed, together, plain;
          prepare(settings, s, replayed, direct == 1);
          prepare(settings, s, together, direct == 1);
          prepare(settings, s, plain, direct == 1);
          int64_t windows = 0;
          scanranges(settings, s, replayed, {{0, shape.nrep - 1}}, 0, &windows);
          // Replays that end inside a centre's windows and span several centres.
          scanranges(settings, s, together, {{0, shape.nrep - 1}}, 1000);
          std::vector<std::pair<int32_t, int32_t>> singles;
          for (int32_t r = 0; r < shape.nrep; ++r) singles.emplace_back(r, r);
          scanranges(settings, s, plain, singles);
          if (shape.N == 16 && scanmethod == 0) {
            // The large shape really spans several blocks and replays.
            EXPECT_GT(windows, 1000) << what;
            if (direct == 0) {
              EXPECT_GT(static_cast<size_t>(shape.nrep) * plain.ncol * sizeof(double), kTableBlockBytes) << what;
            }
          }
          for (const EvalTables* t : {&replayed, &together}) {
            EXPECT_EQ(t->maxstat, plain.maxstat) << what;
            EXPECT_EQ(t->MLC_zlength, plain.MLC_zlength) << what;
            EXPECT_EQ(t->MLC_z, plain.MLC_z) << what;
            EXPECT_EQ(t->minmZ, plain.minmZ) << what;
            EXPECT_EQ(t->minmZ_zlength, plain.minmZ_zlength) << what;
            // Only the entries that hold a window this scan are meaningful.
            for (int32_t j = 0; direct == 0 && j < plain.ncol; ++j) {
              if (plain.minmZ[j] == s.populsum) continue;
              const int16_t* a = t->minmZ_z.data() + static_cast<size_t>(j) * t->zcol;
              const int16_t* b = plain.minmZ_z.data() + static_cast<size_t>(j) * plain.zcol;
              EXPECT_TRUE(std::equal(a, a + plain.minmZ_zlength[j], b)) << what << " entry " << j;
            }
          }
        }
      }
    }
  }
}
