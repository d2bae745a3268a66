#include "engine/distance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/error.h"
#include "scan_fixture.h"

using namespace qv;

TEST(AreaDist, PlanarAndSpherical) {
  Config planar = scantest::makesettings(0, 1);
  EXPECT_EQ(areadist(planar, 1.0, 2.0, 4.0, 6.0), 5.0);
  EXPECT_EQ(areadist(planar, 1.0, 2.0, 1.0, 2.0), 0.0);

  Config sphere = scantest::makesettings(0, 1);
  sphere.metric = Metric::Spherical;
  EXPECT_EQ(areadist(sphere, 12.5, 48.1, 12.5, 48.1), 0.0);
  // One degree of longitude along the equator.
  EXPECT_NEAR(areadist(sphere, 0.0, 0.0, 1.0, 0.0), 6370.0 * M_PI / 180.0, 1e-6);
  // Points so close that the cosine sum rounds to 1: distance 0, not a NaN.
  EXPECT_EQ(areadist(sphere, 10.0, 20.0, 10.0 + 1e-9, 20.0), 0.0);
  // Antipodes: the cosine sum may fall below -1 by rounding (near -1 the arc
  // cosine is steep, so a rounding of the sum costs some 1e-4 km).
  for (double lat : {0.0, 33.3, -71.0}) {
    const double d = areadist(sphere, 17.0, lat, 17.0 - 180.0, -lat);
    EXPECT_NEAR(d, 6370.0 * M_PI, 1e-3) << lat;
  }
  // Symmetric to the last bit.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> lon(-180, 180), lat(-90, 90);
  for (int i = 0; i < 200; ++i) {
    const double a = lon(rng), b = lat(rng), c = lon(rng), d = lat(rng);
    EXPECT_EQ(areadist(sphere, a, b, c, d), areadist(sphere, c, d, a, b));
  }
}

TEST(SortByDist, CentreFirstThenTiesByPosition) {
  // Areas 0 and 3 share the centre's point; 1, 4 and 5 lie at distance 1.
  auto s = scantest::makestudy({{0, 0}, {1, 0}, {5, 5}, {0, 0}, {0, 1}, {-1, 0}}, {}, {1, 1, 1, 1, 1, 1},
                               {0, 0, 0, 0, 0, 0}, 1);
  auto settings = scantest::makesettings(0, 6);
  SearchState st;
  initsearch(settings, s, st);
  sortbydist(settings, s, st, 3);
  EXPECT_EQ(st.scratch.distorder, (std::vector<qv::AreaIndex>{3, 0, 1, 4, 5, 2}));
  EXPECT_EQ(st.scratch.distance[2], std::sqrt(50.0));
  sortbydist(settings, s, st, 0);
  EXPECT_EQ(st.scratch.distorder, (std::vector<qv::AreaIndex>{0, 3, 1, 4, 5, 2}));
}

TEST(SortByDist, CandidatePrefixLength) {
  struct Case {
    std::vector<int32_t> marks;  // areastate in distance order (area i at x = i)
    int32_t clustersize;
    int32_t K;
  };
  const Case cases[] = {
      {{0, 0, -1, 0, 0}, 3, 4},  // excluded V inside the prefix, X cut off
      {{0, 0, 0, 0, 0}, 3, 3},
      {{0, 0, 0, 0, 0}, 1, 1},
      {{0, -1, 0, 0}, 1, 2},                       // an excluded area right after the centre
      {{0, 0, -1, 0, 0, 0, 0, -1, 0, 0}, 10, 10},  // 8 usable areas, CLUSTERSIZE 10
      {{0, 1, 0, 0, 0}, 2, 2},                     // an area of a reported cluster takes a place
      {{0, 0, -1, -1}, 2, 4},                      // trailing excluded areas stay in the prefix
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.marks.size());
    std::vector<std::pair<double, double>> xy;
    std::vector<double> baseline;
    for (int i = 0; i < n; ++i) {
      xy.emplace_back(0.0, static_cast<double>(i));
      baseline.push_back(c.marks[i] == -1 ? 0.0 : 1.0);
    }
    auto s = scantest::makestudy(xy, {}, baseline, std::vector<int32_t>(n, 0), 1);
    for (int i = 0; i < n; ++i) s.areastate[i] = static_cast<AreaState>(c.marks[i]);
    auto settings = scantest::makesettings(0, c.clustersize);
    SearchState st;
    initsearch(settings, s, st);
    sortbydist(settings, s, st, 0);
    EXPECT_EQ(st.scratch.K, c.K) << "clustersize " << c.clustersize << " n " << n;
  }
}

TEST(MaxDist, WidestPairAndTies) {
  auto s = scantest::makestudy({{0, 0}, {0, 3}, {4, 0}, {4, 3}, {1, 1}, {1, 1}}, {}, {1, 1, 1, 1, 1, 1},
                               {0, 0, 0, 0, 0, 0}, 1);
  auto settings = scantest::makesettings(0, 6);
  int32_t f = -1, g = -1;
  const qv::AreaIndex two[] = {1, 2};
  EXPECT_EQ(maxdist(settings, s, two, 2, f, g), 5.0);
  EXPECT_EQ(f, 1);
  EXPECT_EQ(g, 2);
  // Two diagonals of length 5: the pair met first wins, smaller position first.
  const qv::AreaIndex four[] = {0, 1, 2, 3};
  EXPECT_EQ(maxdist(settings, s, four, 4, f, g), 5.0);
  EXPECT_EQ(f, 0);
  EXPECT_EQ(g, 3);
  const qv::AreaIndex same[] = {4, 5};
  EXPECT_EQ(maxdist(settings, s, same, 2, f, g), 0.0);
  EXPECT_EQ(f, 4);
  EXPECT_EQ(g, 4);
  const qv::AreaIndex one[] = {2};
  EXPECT_EQ(maxdist(settings, s, one, 1, f, g), 0.0);
  EXPECT_EQ(f, 2);
  EXPECT_EQ(g, 2);
}

// The prefix kept for later passes is the one sortbydist forms afresh, with
// excluded areas inside it, and it stays right while areas join clusters.
TEST(SortByDist, KeptPrefixesMatchFreshOnes) {
  std::mt19937 rng(99);
  for (int trial = 0; trial < 20; ++trial) {
    auto rs = scantest::randomstudy(rng, 14, 1, 0.3, 0.25);
    Study& s = rs.study;
    auto settings = scantest::makesettings(0, rs.clustersize);
    SearchState kept, fresh;
    initsearch(settings, s, kept);
    kept.cache.keeporders = true;
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {
        for (int32_t i = 0; i < s.N; i += 3) {
          if (s.areastate[i] == AreaState::Free) s.areastate[i] = AreaState::Reported;
        }
      }
      for (int32_t c = 0; c < s.N; ++c) {
        if (s.areastate[c] == AreaState::Excluded) continue;
        initsearch(settings, s, fresh);
        sortbydist(settings, s, fresh, c);
        sortbydist(settings, s, kept, c);
        ASSERT_EQ(kept.scratch.K, fresh.scratch.K) << "centre " << c << " round " << round;
        EXPECT_TRUE(std::equal(fresh.scratch.distorder.begin(),
                               fresh.scratch.distorder.begin() + fresh.scratch.K,
                               kept.scratch.distorder.begin()))
            << "centre " << c << " round " << round;
      }
    }
    // Every usable centre's prefix was kept in the first round and served the second.
    for (int32_t c = 0; c < s.N; ++c)
      EXPECT_EQ(kept.cache.orderK[c] >= 1, s.areastate[c] != AreaState::Excluded) << c;
  }
}
