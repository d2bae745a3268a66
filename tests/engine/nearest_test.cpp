// The grid-narrowed distance order against the order of all N areas by a full
// sort, on maps full of equal distances, in planar and spherical coordinates.
#include "engine/nearest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/distance.h"
#include "scan_fixture.h"

using namespace qv;

namespace {

struct Map {
  std::string what;
  std::vector<std::pair<double, double>> xy;  // (latitude, longitude) or (first, second)
  // 1 selects Metric::Planar; the tests turn every other value into Metric::Spherical.
  int cartesian;
};

// Squares of side n, each point `copies` times.
std::vector<std::pair<double, double>> grid(int n, double step, double lat0, double lon0, int copies) {
  std::vector<std::pair<double, double>> xy;
  // The copies form the outermost loop, so areas on the same point lie n * n positions apart: with
  // n = 16 and two copies, areas 0 and 256 coincide. Ties therefore have to be settled between
  // areas far apart in the numbering.
  for (int c = 0; c < copies; ++c)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) xy.emplace_back(lat0 + i * step, lon0 + j * step);
  return xy;
}

// The first K areas of the full order (centre first, ascending distance,
// ascending position), and K, from all N distances.
std::vector<qv::AreaIndex> fullorder(const Config& config, const Study& s, int32_t centre, int32_t& K) {
  std::vector<double> d(s.N);
  const AreaRecord& c = s.area[centre];
  for (int32_t a = 0; a < s.N; ++a)
    d[a] = areadist(config, c.longitude, c.latitude, s.area[a].longitude, s.area[a].latitude);
  std::vector<int32_t> order(s.N);
  std::iota(order.begin(), order.end(), 0);
  // The positions start ascending and the sort is stable, so areas whose distances are exactly
  // equal doubles keep ascending position.
  std::stable_sort(order.begin(), order.end(), [&](int32_t x, int32_t y) {
    // The centre goes first even when other areas share its point at the same distance. Comparing
    // the centre with itself must give false, or the ordering would not be a valid one for the
    // sort.
    if (x == centre || y == centre) return x == centre && y != centre;
    return d[x] < d[y];
  });
  int32_t count = 0;
  K = 0;
  while (K < s.N) {
    // Excluded areas take a place in the order but do not count towards clustersize. The loop
    // stops in front of usable area number clustersize + 1, so excluded areas just before it are
    // kept: with clustersize 1 and the order usable, excluded, usable, K is 2. With too few usable
    // areas K reaches N.
    if (s.areastate[order[K]] != AreaState::Excluded && ++count > config.clustersize) break;
    ++K;
  }
  return std::vector<qv::AreaIndex>(order.begin(), order.begin() + K);
}

TEST(NearestGrid, SameOrderAsAFullSort) {
  std::mt19937 rng(15);
  // The date line map has longitudes from 176 to 183.5, passing 180 without wrapping. The pole map
  // ends at latitude 90, where its last twelve areas have different longitudes but are one point.
  std::vector<Map> maps = {
      {"planar grid", grid(24, 1.0, 0, 0, 1), 1},
      {"planar grid, every point twice", grid(16, 1.0, -3, 5, 2), 1},
      {"planar grid of large coordinates", grid(20, 250.0, 4.0e6, -7.5e5, 1), 1},
      {"planar line", grid(1, 1.0, 0, 0, 1), 1},
      {"spherical lattice", grid(20, 0.1, 35.0, -80.0, 1), 0},
      {"spherical lattice, every point three times", grid(10, 0.25, -12.0, 130.0, 3), 0},
      {"spherical lattice across the date line", grid(16, 0.5, 60.0, 176.0, 1), 0},
      {"spherical lattice at the pole", grid(12, 1.0, 79.0, -10.0, 1), 0},
  };
  {
    // Few distinct points, many areas on each.
    std::vector<std::pair<double, double>> xy;
    std::uniform_int_distribution<int> pick(0, 5);
    for (int i = 0; i < 300; ++i) xy.emplace_back(pick(rng), pick(rng));
    maps.push_back({"planar, 36 points for 300 areas", xy, 1});
  }
  // Index 3 is the planar line, which holds a single point until here. A map inserted ahead of it
  // in the list would be overwritten instead.
  maps[3].xy.clear();
  for (int i = 0; i < 200; ++i) maps[3].xy.emplace_back(0.0, i % 50);  // a line, each point 4 times

  for (const Map& map : maps) {
    const int32_t N = static_cast<int32_t>(map.xy.size());
    for (int32_t clustersize : {1, 4, 10}) {
      for (double excluded : {0.0, 0.2}) {
        SCOPED_TRACE(map.what + ", CLUSTERSIZE " + std::to_string(clustersize) + ", excluded share " +
                     std::to_string(excluded));
        std::bernoulli_distribution drop(excluded);
        std::vector<double> baseline(N);
        for (double& p : baseline) p = drop(rng) ? 0.0 : 1.0;
        // Keeps at least one area populated whatever the draws give.
        baseline[0] = 1.0;
        Study s = scantest::makestudy(map.xy, {}, baseline, std::vector<int32_t>(N, 0), 1);
        Config config = scantest::makesettings(0, clustersize);
        config.metric = map.cartesian == 1 ? Metric::Planar : Metric::Spherical;
        // One state serves all centres in turn, so anything left over from an earlier centre would
        // show up as a wrong order.
        SearchState st;
        ASSERT_TRUE(initsearch(config, s, st));
        // Without this check the test would still pass if no grid were built, since the full
        // computation gives the same order.
        ASSERT_NE(st.cache.nearest.dim, 0) << "the grid must be in use";
        // Excluded areas are tried as centres too.
        for (int32_t centre = 0; centre < N; ++centre) {
          int32_t K = 0;
          const std::vector<qv::AreaIndex> want = fullorder(config, s, centre, K);
          sortbydist(config, s, st, centre);
          // K has to match first, because it sets the length of the prefix compared next; entries
          // beyond K are not checked.
          ASSERT_EQ(st.scratch.K, K) << "centre " << centre;
          ASSERT_EQ(
              std::vector<qv::AreaIndex>(st.scratch.distorder.begin(), st.scratch.distorder.begin() + K),
              want)
              << "centre " << centre;
        }
      }
    }
  }
}

TEST(NearestGrid, LeftUnbuiltWhereItsBoundCannotHold) {
  const std::vector<double> baseline(50, 1.0);
  const std::vector<int32_t> cases(50, 0);
  auto line = [](double step) {
    std::vector<std::pair<double, double>> xy;
    // With a step of 1e200 a squared coordinate difference would be 1e400 or more, beyond the
    // largest double of about 1.8e308.
    for (int i = 0; i < 50; ++i) xy.emplace_back(0.0, i * step);
    return xy;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> xy;
    int cartesian;
    double radius;
  } rows[] = {
      {"one point for every area", std::vector<std::pair<double, double>>(50, {3.0, 4.0}), 1, 6370},
      {"coordinates whose squares overflow", line(1e200), 1, 6370},
      {"a radius of zero", line(1.0), 0, 0.0},
      {"a negative radius", line(1.0), 0, -6370.0},
  };
  for (const Case& c : rows) {
    SCOPED_TRACE(c.what);
    const std::vector<std::pair<double, double>>& xy = c.xy;
    Study s = scantest::makestudy(xy, {}, baseline, cases, 1);
    Config config = scantest::makesettings(0, 3);
    config.metric = c.cartesian == 1 ? Metric::Planar : Metric::Spherical;
    config.radius = c.radius;
    SearchState st;
    ASSERT_TRUE(initsearch(config, s, st));
    // A dim of 0 marks the grid as unbuilt, while initsearch still succeeds.
    EXPECT_EQ(st.cache.nearest.dim, 0);
    // The full computation still gives the order: with a negative radius the
    // farthest areas come first.
    for (int32_t centre : {0, 17, 49}) {
      int32_t K = 0;
      // Where all areas share one point, only position decides: centre 17 with CLUSTERSIZE 3 gives
      // 17, 0, 1 and K = 3.
      const std::vector<qv::AreaIndex> want = fullorder(config, s, centre, K);
      sortbydist(config, s, st, centre);
      ASSERT_EQ(st.scratch.K, K);
      EXPECT_EQ(std::vector<qv::AreaIndex>(st.scratch.distorder.begin(), st.scratch.distorder.begin() + K),
                want)
          << centre;
    }
  }
}

}  // namespace
