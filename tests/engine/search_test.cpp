#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/distance.h"
#include "engine/traverse.h"
#include "scan_fixture.h"

using namespace qv;

namespace {

// A step that records every window it is handed and checks the running sums
// against sums taken afresh in window order.
struct Recorder {
  const Study* study;
  std::vector<std::vector<qv::AreaIndex>>* windows;
  int* badsums;

  void operator()(const qv::AreaIndex* areas, int32_t d, double ez, const int32_t* wincases, int32_t lo,
                  int32_t hi) const {
    windows->emplace_back(areas, areas + d);
    double sum = study->baseline[areas[0]];
    for (int32_t i = 1; i < d; ++i) sum += study->baseline[areas[i]];
    if (sum != ez) ++*badsums;
    for (int32_t r = lo; r <= hi; ++r) {
      int32_t c = 0;
      for (int32_t i = 0; i < d; ++i) c += study->casesrow(areas[i])[r];
      if (c != wincases[r]) ++*badsums;
    }
  }
};

// Prepares the state for a centre the way the scan of one centre does.
void startcentre(const Config& settings, const Study& s, SearchState& st, int32_t centre, int32_t lo,
                 int32_t hi) {
  sortbydist(settings, s, st, centre);
  st.scratch.window[0] = static_cast<qv::AreaIndex>(centre);
  st.scratch.winexpected = s.baseline[centre];
  for (int32_t r = lo; r <= hi; ++r) st.scratch.wincases[r] = s.casesrow(centre)[r];
}

using Windows = std::vector<std::vector<qv::AreaIndex>>;

template <class Gate>
Windows flexwindows(const Config& settings, const Study& s, SearchState& st, int32_t centre, const Gate& gate,
                    int32_t lo, int32_t hi, int* bad) {
  Windows w;
  startcentre(settings, s, st, centre, lo, hi);
  flexsearch(s, st.scratch, Recorder{&s, &w, bad}, gate, lo, hi);
  return w;
}

template <class Gate>
Windows circwindows(const Config& settings, const Study& s, SearchState& st, int32_t centre, const Gate& gate,
                    int32_t lo, int32_t hi, int* bad) {
  Windows w;
  startcentre(settings, s, st, centre, lo, hi);
  circwalk(s, st.scratch, Recorder{&s, &w, bad}, gate, lo, hi);
  return w;
}

}  // namespace

TEST(FlexSearch, OrderOfTheStatedExamples) {
  auto settings = scantest::makesettings(0, 3);
  int bad = 0;
  {
    // Triangle: {0}, {0,1}, {0,1,2}, {0,2}.
    auto s = scantest::makestudy({{0, 0}, {0, 1}, {0, 2}}, {{0, 1}, {1, 2}, {0, 2}}, {1, 1, 1}, {1, 1, 1}, 1);
    SearchState st;
    initsearch(settings, s, st);
    EXPECT_EQ(flexwindows(settings, s, st, 0, OpenGate{}, 0, 0, &bad),
              (Windows{{0}, {0, 1}, {0, 1, 2}, {0, 2}}));
    // Without the pair 0-2: {0}, {0,1}, {0,1,2}.
    auto p = scantest::makestudy({{0, 0}, {0, 1}, {0, 2}}, {{0, 1}, {1, 2}}, {1, 1, 1}, {1, 1, 1}, 1);
    EXPECT_EQ(flexwindows(settings, p, st, 0, OpenGate{}, 0, 0, &bad), (Windows{{0}, {0, 1}, {0, 1, 2}}));
  }
  {
    // Distance order centre, U, V (excluded), W, X with CLUSTERSIZE 3 (K = 4):
    // W is reached through U; V never joins; X lies beyond K.
    auto s =
        scantest::makestudy({{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}},
                            {{0, 1}, {1, 2}, {2, 3}, {1, 3}, {3, 4}}, {1, 1, 0, 1, 1}, {1, 1, 1, 1, 1}, 1);
    SearchState st;
    initsearch(settings, s, st);
    EXPECT_EQ(flexwindows(settings, s, st, 0, OpenGate{}, 0, 0, &bad), (Windows{{0}, {0, 1}, {0, 1, 3}}));
    EXPECT_EQ(circwindows(settings, s, st, 0, OpenGate{}, 0, 0, &bad), (Windows{{0}, {0, 1}}));
  }
  EXPECT_EQ(bad, 0);
}

TEST(Search, CentreAloneDetectedCentreAndKOfOne) {
  int bad = 0;
  // A centre without neighbours forms only its own window.
  auto s = scantest::makestudy({{0, 0}, {0, 1}, {0, 2}}, {{1, 2}}, {1, 1, 1}, {1, 2, 3}, 1);
  auto settings = scantest::makesettings(0, 3);
  SearchState st;
  initsearch(settings, s, st);
  EXPECT_EQ(flexwindows(settings, s, st, 0, OpenGate{}, 0, 0, &bad), (Windows{{0}}));
  // CLUSTERSIZE 1: only the centre, whatever the shape.
  auto one = scantest::makesettings(0, 1);
  auto t = scantest::makestudy({{0, 0}, {0, 1}, {0, 2}}, {{0, 1}, {1, 2}}, {1, 1, 1}, {1, 2, 3}, 1);
  SearchState st1;
  initsearch(one, t, st1);
  EXPECT_EQ(flexwindows(one, t, st1, 1, OpenGate{}, 0, 0, &bad), (Windows{{1}}));
  EXPECT_EQ(circwindows(one, t, st1, 1, OpenGate{}, 0, 0, &bad), (Windows{{1}}));
  // A centre of a reported cluster forms nothing.
  t.areastate[1] = AreaState::Reported;
  EXPECT_TRUE(flexwindows(settings, t, st, 1, OpenGate{}, 0, 0, &bad).empty());
  EXPECT_TRUE(circwindows(settings, t, st, 1, OpenGate{}, 0, 0, &bad).empty());
  EXPECT_EQ(bad, 0);
}

TEST(Search, GateOnJoiningAreasPerReplicate) {
  // A path 0-1-2 with two replicates; area 1 fails the gate in replicate 0
  // (its mid-p value equals RALPHA exactly) and passes it in replicate 1.
  auto s = scantest::makestudy({{0, 0}, {0, 1}, {0, 2}}, {{0, 1}, {1, 2}}, {1, 1, 1}, {1, 1, 2, 2, 3, 3}, 2);
  auto settings = scantest::makesettings(1, 3, 0, 0, 1);
  settings.ralpha = 0.25f;
  for (int i = 0; i < 3; ++i) s.midprow(i)[0] = s.midprow(i)[1] = 0.1;
  s.midprow(1)[0] = 0.25;
  SearchState st;
  initsearch(settings, s, st);
  int bad = 0;
  const double ralpha = static_cast<double>(settings.ralpha);
  EXPECT_EQ(flexwindows(settings, s, st, 0, MidpGate{&s, 0, ralpha}, 0, 0, &bad), (Windows{{0}}));
  EXPECT_EQ(flexwindows(settings, s, st, 0, MidpGate{&s, 1, ralpha}, 1, 1, &bad),
            (Windows{{0}, {0, 1}, {0, 1, 2}}));
  EXPECT_EQ(circwindows(settings, s, st, 0, MidpGate{&s, 0, ralpha}, 0, 0, &bad), (Windows{{0}}));
  EXPECT_EQ(circwindows(settings, s, st, 0, MidpGate{&s, 1, ralpha}, 1, 1, &bad),
            (Windows{{0}, {0, 1}, {0, 1, 2}}));
  EXPECT_EQ(bad, 0);
}

TEST(Search, CandidateStackGrowsPastItsFirstSize) {
  // A complete graph whose areas are nearly all excluded: every excluded
  // candidate pushes all its neighbours, more than N x CLUSTERSIZE entries.
  const int N = 12;
  std::vector<std::pair<double, double>> xy;
  std::vector<std::pair<int, int>> edges;
  std::vector<double> baseline(N, 0.0);
  for (int i = 0; i < N; ++i) {
    xy.emplace_back(0.0, i);
    for (int j = i + 1; j < N; ++j) edges.emplace_back(i, j);
  }
  baseline[0] = baseline[N - 1] = 1.0;
  auto s = scantest::makestudy(xy, edges, baseline, std::vector<int32_t>(N, 1), 1);
  auto settings = scantest::makesettings(0, 1);
  SearchState st;
  initsearch(settings, s, st);
  int bad = 0;
  settings.clustersize = 2;  // K = N; window and frames from CLUSTERSIZE 1 are too short, so resize
  initsearch(settings, s, st);
  st.scratch.candidates.assign(N * 1, 0);
  EXPECT_EQ(flexwindows(settings, s, st, 0, OpenGate{}, 0, 0, &bad), (Windows{{0}, {0, 11}}));
  EXPECT_GT(st.scratch.candidates.size(), static_cast<size_t>(N));
  EXPECT_EQ(bad, 0);
}

// Every connected window within the first K entries is formed exactly once and
// nothing else, on random graphs with excluded areas, areas of reported
// clusters, K below N and (with restriction) a gate on joining areas.
TEST(Search, FlexibleAndCircularAgainstBruteForce) {
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int graphs = 0;
  int windows = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const int N = 2 + static_cast<int>(u(rng) * 10);
    const int nrep = 3;
    auto rs = scantest::randomstudy(rng, N, nrep, 0.15 + 0.6 * u(rng), 0.2);
    Study& s = rs.study;
    for (int i = 0; i < N; ++i)
      if (s.areastate[i] == AreaState::Free && u(rng) < 0.1) s.areastate[i] = AreaState::Reported;
    for (double& p : s.midpvalues) p = u(rng) < 0.3 ? 0.5 : 0.01;
    auto settings = scantest::makesettings(nrep - 1, rs.clustersize, 0, 0, 1);
    settings.ralpha = 0.2f;
    SearchState st;
    initsearch(settings, s, st);
    // Start from a small stack so that growth is exercised.
    st.scratch.candidates.assign(1, 0);
    ++graphs;
    for (int centre = 0; centre < N; ++centre) {
      if (s.areastate[centre] == AreaState::Excluded) continue;
      int bad = 0;
      for (int k = -1; k < nrep; ++k) {
        const bool gated = k >= 0;
        const int lo = gated ? k : 0, hi = gated ? k : nrep - 1;
        Windows got = gated ? flexwindows(settings, s, st, centre, MidpGate{&s, k, 0.2f}, lo, hi, &bad)
                            : flexwindows(settings, s, st, centre, OpenGate{}, lo, hi, &bad);
        auto admit = [&](int a) { return !gated || s.midprow(a)[k] < static_cast<double>(0.2f); };
        std::vector<uint32_t> want =
            scantest::bruteflex(s, st.scratch.distorder, st.scratch.K, centre, admit);
        std::sort(want.begin(), want.end());
        std::vector<uint32_t> have;
        for (auto& w : got) have.push_back(scantest::maskof(w.data(), static_cast<int32_t>(w.size())));
        if (!got.empty()) {
          EXPECT_EQ(got[0], std::vector<qv::AreaIndex>{static_cast<qv::AreaIndex>(centre)});
        }
        std::sort(have.begin(), have.end());
        EXPECT_TRUE(std::adjacent_find(have.begin(), have.end()) == have.end()) << "a window formed twice";
        EXPECT_EQ(have, want) << "trial " << trial << " centre " << centre << " k " << k;
        windows += static_cast<int>(have.size());

        // The state is back to the centre alone, the stack holds the centre's
        // neighbours and every level mark is cleared.
        if (s.areastate[centre] == AreaState::Free) {
          EXPECT_EQ(st.scratch.candidatetop, s.neighbourcount[centre]);
          for (int i = 0; i < N; ++i) {
            bool inK = std::find(st.scratch.distorder.begin(), st.scratch.distorder.begin() + st.scratch.K,
                                 i) != st.scratch.distorder.begin() + st.scratch.K;
            const int mark = i == centre ? -1 : (inK ? 0 : -2);
            EXPECT_EQ(st.scratch.marks[i], mark);
          }
        }
        EXPECT_EQ(st.scratch.winexpected, s.baseline[centre]);
        for (int r = lo; r <= hi; ++r) EXPECT_EQ(st.scratch.wincases[r], s.casesrow(centre)[r]);

        // Circular windows: the prefixes up to the first area that may not join.
        Windows circ = gated ? circwindows(settings, s, st, centre, MidpGate{&s, k, 0.2f}, lo, hi, &bad)
                             : circwindows(settings, s, st, centre, OpenGate{}, lo, hi, &bad);
        Windows prefixes;
        if (s.areastate[centre] == AreaState::Free) {
          for (int d = 1; d <= st.scratch.K; ++d) {
            const int y = st.scratch.distorder[d - 1];
            if (d > 1 && (s.areastate[y] != AreaState::Free || !admit(y))) break;
            prefixes.emplace_back(st.scratch.distorder.begin(), st.scratch.distorder.begin() + d);
          }
        }
        EXPECT_EQ(circ, prefixes);
        EXPECT_EQ(st.scratch.winexpected, s.baseline[centre]);
        for (int r = lo; r <= hi; ++r) EXPECT_EQ(st.scratch.wincases[r], s.casesrow(centre)[r]);
      }
      EXPECT_EQ(bad, 0);
    }
  }
  EXPECT_EQ(graphs, 400);
  EXPECT_GT(windows, 5000);
}
