// Country-scale maps: the contiguity through the spatial index against every
// pair compared exactly (the NC layer; a grid whose corners make queen and
// rook differ); the HTML report of a large grid with wavy shared edges,
// within its size budget, its simplified areas still a coverage (every
// shared edge identical in both areas, no gap, no overlap); the neighbours
// of a large run written as a GAL file that qorvex reads back; a map of more
// areas than qorvex takes, scanned and checked against every window near its
// planted cluster.

#include <geos_c.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "coverage.h"
#include "prep.h"
#include "toolrun.h"

using namespace qvtoolstest;

namespace {

struct Placed {
  std::vector<qvtools::PlacedArea> areas;
  std::vector<std::string> ids;
};

// The layer's areas placed on the equal-area plane, as qorvex-scan places them.
Placed placelayer(const fs::path& path, const char* idfield, GEOSContextHandle_t geos) {
  GDALAllRegister();
  Placed p;
  qvtools::LayerSource src = qvtools::openpolygonlayer(path.string(), "", 2);
  qvtools::EqualArea ea;
  const bool crs = qvtools::makeequalarea(src.layer, ea, 7);
  const int idf = qvtools::fieldindex(src.layer, idfield, "id", path.string(), 3);
  OGRFeatureH f;
  while ((f = OGR_L_GetNextFeature(src.layer))) {
    p.ids.push_back(OGR_F_GetFieldAsString(f, idf));
    qvtools::GeometryPtr g = qvtools::cleangeometry(OGR_F_GetGeometryRef(f), p.ids.back(), geos, "test");
    p.areas.emplace_back();
    qvtools::placearea(g.get(), p.ids.back(), crs ? &ea : nullptr, p.areas.back());
    OGR_F_Destroy(f);
  }
  return p;
}

// Every pair compared exactly, without an index: a shared boundary point
// (queen) or a shared stretch of boundary or an overlap (rook).
std::vector<std::vector<int>> everypair(const Placed& p, GEOSContextHandle_t geos, bool rook) {
  const int n = static_cast<int>(p.areas.size());
  std::vector<GEOSGeometry*> g(n);
  for (int i = 0; i < n; ++i)
    g[i] = GEOSGeomFromWKB_buf_r(geos, p.areas[i].wkb.data(), p.areas[i].wkb.size());
  std::vector<std::vector<int>> nb(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (i == j) continue;
      char* m = GEOSRelate_r(geos, g[i], g[j]);
      const std::string de9im = m;
      GEOSFree_r(geos, m);
      const bool meets = de9im.substr(0, 2) + de9im.substr(3, 2) != "FFFF";  // not disjoint
      const bool edge = de9im[0] != 'F' || de9im[4] == '1';
      if (rook ? edge : meets) nb[i].push_back(j);
    }
  for (GEOSGeometry* x : g) GEOSGeom_destroy_r(geos, x);
  return nb;
}

std::vector<const qvtools::PlacedArea*> pointers(const Placed& p) {
  std::vector<const qvtools::PlacedArea*> v;
  for (const auto& a : p.areas) v.push_back(&a);
  return v;
}

TEST(Scale, IndexedContiguityEqualsEveryPairCompared) {
  GEOSContextHandle_t geos = GEOS_init_r();
  Sandbox box;
  // 7 x 6 unit squares; every inner corner is shared by four squares, so
  // the diagonal pairs are queen neighbours and not rook ones.
  std::vector<std::string> f;
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 7; ++c)
      f.push_back(feature("\"code\":\"g" + std::to_string(r * 7 + c) + "\"", square(c, r)));
  qvdriver::writefile(box.dir / "grid.geojson", collection(f));
  for (const fs::path& layer : {ncdir / "areas.geojson", box.dir / "grid.geojson"}) {
    const Placed p = placelayer(layer, layer.filename() == "grid.geojson" ? "code" : "name", geos);
    for (bool rook : {false, true})
      EXPECT_EQ(qvtools::contiguity(pointers(p), p.ids, 0, geos, rook), everypair(p, geos, rook))
          << layer << (rook ? " rook" : " queen");
  }
  const Placed grid = placelayer(box.dir / "grid.geojson", "code", geos);
  const auto queen = qvtools::contiguity(pointers(grid), grid.ids, 0, geos);
  const auto rook = qvtools::contiguity(pointers(grid), grid.ids, 0, geos, true);
  std::size_t q = 0, k = 0;
  for (std::size_t i = 0; i < queen.size(); ++i) {
    q += queen[i].size();
    k += rook[i].size();
  }
  EXPECT_EQ(q / 2, 6u * 6 + 5 * 7 + 2u * 6 * 5);  // rook pairs plus two diagonals per inner cell corner
  EXPECT_EQ(k / 2, 6u * 6 + 5 * 7);
  GEOS_finish_r(geos);
}

// A rows x cols grid of squares of 100 units, planar, whose inner edges wave
// by up to 2.2 units (the same points for both squares that share them; on the
// page a few tenths of a pixel, some above the tolerance, some below); the
// outer boundary is straight.
std::string wavygrid(int rows, int cols) {
  auto corner = [](int r, int c) { return std::make_pair(100000.0 + 100 * c, 200000.0 + 100 * r); };
  auto edge = [&](int r0, int c0, int r1, int c1) {  // the points from one corner to the next
    std::vector<std::pair<double, double>> pts{corner(r0, c0)};
    const bool outer = (r0 == r1 && (r0 == 0 || r0 == rows)) || (c0 == c1 && (c0 == 0 || c0 == cols));
    for (int k = 1; k < 8 && !outer; ++k) {
      const double t = k / 8.0, wave = 2.2 * std::sin(k * 2.1 + r0 * 0.7 + c0 * 1.3);
      auto [x0, y0] = corner(r0, c0);
      auto [x1, y1] = corner(r1, c1);
      pts.push_back({x0 + (x1 - x0) * t + (r0 == r1 ? 0 : wave), y0 + (y1 - y0) * t + (r0 == r1 ? wave : 0)});
    }
    return pts;
  };
  auto reversed = [](std::vector<std::pair<double, double>> v, std::pair<double, double> end) {
    v.push_back(end);
    std::reverse(v.begin(), v.end());
    v.pop_back();
    return v;
  };
  std::vector<std::string> f;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      std::vector<std::pair<double, double>> ring;
      for (const auto& part : {edge(r, c, r, c + 1), edge(r, c + 1, r + 1, c + 1),
                               reversed(edge(r + 1, c, r + 1, c + 1), corner(r + 1, c + 1)),
                               reversed(edge(r, c, r + 1, c), corner(r + 1, c))})
        ring.insert(ring.end(), part.begin(), part.end());
      ring.push_back(ring.front());
      std::string g = "{\"type\":\"Polygon\",\"coordinates\":[[";
      for (std::size_t k = 0; k < ring.size(); ++k) {
        char b[64];
        std::snprintf(b, sizeof b, "%s[%.4f,%.4f]", k ? "," : "", ring[k].first, ring[k].second);
        g += b;
      }
      const int i = r * cols + c;
      const bool hot = r >= 20 && r < 23 && c >= 20 && c < 23;
      f.push_back(feature("\"code\":\"w" + std::to_string(i) +
                              "\",\"cases\":" + std::to_string(hot ? 12 : 2 + i % 3) + ",\"pop\":1000",
                          g + "]]}"));
    }
  return collection(f);
}

// The areas' rings from the report's JSON geometry (first point, then steps).
std::vector<std::vector<std::vector<std::pair<long, long>>>> htmlrings(const std::string& html) {
  std::vector<std::vector<std::vector<std::pair<long, long>>>> areas;
  std::size_t at = html.find("\"geometry\":[");
  if (at == std::string::npos) return areas;
  at += 12;
  int depth = 1;
  std::vector<long> nums;
  while (depth > 0 && at < html.size()) {
    const char c = html[at];
    if (c == '[') {
      ++depth;
      if (depth == 2) areas.emplace_back();
      nums.clear();
      ++at;
    } else if (c == ']') {
      if (depth == 3) {
        std::vector<std::pair<long, long>> ring;
        for (std::size_t k = 0; k + 1 < nums.size(); k += 2)
          ring.push_back(k ? std::make_pair(ring.back().first + nums[k], ring.back().second + nums[k + 1])
                           : std::make_pair(nums[0], nums[1]));
        areas.back().push_back(ring);
      }
      --depth;
      ++at;
    } else if (c == ',') {
      ++at;
    } else {
      char* end = nullptr;
      nums.push_back(std::strtol(html.c_str() + at, &end, 10));
      at = end - html.c_str();
    }
  }
  return areas;
}

TEST(Scale, LargeHtmlReportIsASimplifiedCoverageWithinItsBudget) {
  Sandbox box;
  constexpr int rows = 50, cols = 50;  // above the report's compact size
  qvdriver::writefile(box.dir / "wavy.geojson", wavygrid(rows, cols));
  Outcome r = runin(box, quoted(QORVEX_SCAN_BIN) +
                             " wavy.geojson --id code --cases cases --population pop --max-areas 4 "
                             "--replicates 9 --threads 2 --planar --out out");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string html = readfile(box.dir / "out" / "map.html");
  // 33 points per square in the layer; on the page (at most 25 MB for 90000
  // areas) fewer, in a few bytes each.
  EXPECT_LT(html.size(), 60000u + 200u * rows * cols) << html.size();
  EXPECT_EQ(html.find("<path class=\"area\" data-id="), std::string::npos);
  const auto areas = htmlrings(html);
  ASSERT_EQ(areas.size(), static_cast<std::size_t>(rows * cols));

  // Every stretch of boundary belongs to at most two areas, which run it
  // in opposite directions; the areas fill the grid's box exactly.
  std::map<std::pair<std::pair<long, long>, std::pair<long, long>>, int> directed;
  double total = 0;
  long x0 = LONG_MAX, y0 = LONG_MAX, x1 = LONG_MIN, y1 = LONG_MIN;
  std::size_t points = 0;
  for (const auto& area : areas) {
    ASSERT_EQ(area.size(), 1u);
    const auto& ring = area[0];
    points += ring.size();
    double twice = 0;
    for (std::size_t k = 0; k < ring.size(); ++k) {
      const auto a = ring[k], b = ring[(k + 1) % ring.size()];
      ++directed[{a, b}];
      twice += static_cast<double>(a.first) * b.second - static_cast<double>(b.first) * a.second;
      x0 = std::min(x0, a.first);
      y0 = std::min(y0, a.second);
      x1 = std::max(x1, a.first);
      y1 = std::max(y1, a.second);
    }
    total += std::fabs(twice) / 2;
  }
  int shared = 0;
  for (const auto& [seg, count] : directed) {
    EXPECT_EQ(count, 1) << "a stretch run twice the same way";
    shared += directed.count({seg.second, seg.first});
  }
  EXPECT_GT(shared, 2 * (rows - 1) * cols);  // at least one stretch per inner edge, seen from both sides
  EXPECT_EQ(total, static_cast<double>(x1 - x0) * (y1 - y0));
  EXPECT_LT(points, static_cast<std::size_t>(rows * cols) * 24);  // the smaller waves are gone
  EXPECT_GT(points, static_cast<std::size_t>(rows * cols) * 5);   // the larger ones stay

  // The neighbours went to neighbours.gal (a matrix would hold 2500 x 2500
  // entries); qorvex reads the folder back to the same report.
  EXPECT_FALSE(fs::exists(box.dir / "out" / "inputs" / "matrix.txt"));
  EXPECT_NE(readfile(box.dir / "out" / "inputs" / "params.txt").find("\nNEIGHBOURS=neighbours.gal\n"),
            std::string::npos);
  const std::string report = undated(readfile(box.dir / "out" / "report.txt"));
  r = runin(box, "cd out/inputs && " + quoted(QORVEX_BIN) + " /params.txt");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(undated(readfile(box.dir / "out" / "report.txt")), report);
}

TEST(Scale, CoverageToleranceGrowsToTheBudget) {
  // Two squares sharing a wavy edge of 41 points.
  qvtools::Ring shared;
  for (int k = 0; k <= 40; ++k) shared.push_back({10 + (k % 2) * 0.3 * (k % 5), 100 - 2.5 * k});
  qvtools::Ring a{{0, 0}, {0, 100}}, b;
  a.insert(a.end(), shared.begin(), shared.end());
  a.push_back({0, 0});
  for (auto it = shared.rbegin(); it != shared.rend(); ++it) b.push_back(*it);
  b.push_back({20, 100});
  b.push_back({20, 0});
  b.push_back(b.front());
  const std::vector<qvtools::Polygon> pa{{a}}, pb{{b}};
  const std::vector<const std::vector<qvtools::Polygon>*> areas{&pa, &pb};
  const auto fitted = qvtools::simplifycoverage(areas, 0.1, 0.5, 10);
  EXPECT_LE(fitted.points, 10u);
  EXPECT_GT(fitted.tolerance, 0.5);
  // The shared stretch, kept the same in both (one reversed).
  auto inner = [](const qvtools::GridRing& r) {
    std::set<std::pair<int, int>> s;
    for (const auto& p : r)
      if (p.x >= 100 && p.x <= 200 && !(p.x == 200 && (p.y == 0 || p.y == 1000))) s.insert({p.x, p.y});
    return s;
  };
  EXPECT_EQ(inner(fitted.areas[0][0]), inner(fitted.areas[1][0]));
}

// A 200 x 200 grid of unit squares (40000 areas, more than qorvex's 32767)
// with rook contiguity, expected 10 everywhere, counts of 7 to 13 and a plus of
// five areas with 35 cases each.
struct PlantedGrid {
  static constexpr int rows = 200, cols = 200, pr = 57, pc = 123;
  std::vector<int> cases;
  std::set<int> plus{pr * cols + pc, (pr - 1) * cols + pc, (pr + 1) * cols + pc, pr* cols + pc - 1,
                     pr* cols + pc + 1};
  PlantedGrid() {
    for (int i = 0; i < rows * cols; ++i)
      cases.push_back(plus.count(i) ? 35 : 7 + static_cast<int>((i * 2654435761u) % 7u));
  }
  std::string geojson() const {
    std::string s = "{\"type\":\"FeatureCollection\",\"features\":[";
    for (int i = 0; i < rows * cols; ++i)
      s += (i ? ",\n" : "\n") + feature("\"code\":\"A" + std::to_string(i) +
                                            "\",\"cases\":" + std::to_string(cases[i]) + ",\"exp\":10",
                                        square(i % cols, i / cols));
    return s + "]}\n";
  }
};

// The largest Poisson log likelihood ratio (raised rates) of any rook-connected
// set of at most `k` areas with an area within 4 rows and columns of the
// plant: a superset of the scan's windows there, by enumeration.
std::pair<double, std::set<int>> bestnearplant(const PlantedGrid& g, int k) {
  const int R = PlantedGrid::rows, C = PlantedGrid::cols;
  double total = 0, etotal = 10.0 * R * C;
  for (int c : g.cases) total += c;
  std::set<std::vector<int>> level, all;
  for (int r = PlantedGrid::pr - 4; r <= PlantedGrid::pr + 4; ++r)
    for (int c = PlantedGrid::pc - 4; c <= PlantedGrid::pc + 4; ++c) level.insert({r * C + c});
  all = level;
  for (int size = 2; size <= k; ++size) {
    std::set<std::vector<int>> next;
    for (const auto& w : level)
      for (int a : w) {
        const int r = a / C, c = a % C;
        const int nb[4][2] = {{r - 1, c}, {r + 1, c}, {r, c - 1}, {r, c + 1}};
        for (const auto& [nr, nc] : nb) {
          if (nr < 0 || nr >= R || nc < 0 || nc >= C) continue;
          const int b = nr * C + nc;
          if (std::find(w.begin(), w.end(), b) != w.end()) continue;
          std::vector<int> grown = w;
          grown.insert(std::lower_bound(grown.begin(), grown.end(), b), b);
          next.insert(grown);
        }
      }
    all.insert(next.begin(), next.end());
    level = std::move(next);
  }
  std::pair<double, std::set<int>> best{-1, {}};
  for (const auto& w : all) {
    double c = 0, e = 10.0 * static_cast<double>(w.size());
    for (int a : w) c += g.cases[a];
    if (c / e <= (total - c) / (etotal - e)) continue;
    const double v = c * std::log(c / e) + (total - c) * std::log((total - c) / (etotal - e)) -
                     total * std::log(total / etotal);
    if (v > best.first) best = {v, std::set<int>(w.begin(), w.end())};
  }
  return best;
}

TEST(Scale, MoreAreasThanQorvexTakesFindThePlantedClusterAlikeInOneAndTwoThreads) {
  Sandbox box;
  const PlantedGrid g;
  qvdriver::writefile(box.dir / "grid.geojson", g.geojson());
  const std::string run = quoted(QORVEX_SCAN_BIN) +
                          " grid.geojson --id code --cases cases --expected exp --contiguity rook "
                          "--max-areas 5 --replicates 9 --planar --threads ";
  Outcome one = runin(box, run + "1 --out one");
  ASSERT_EQ(one.code, 0) << one.err;
  Outcome two = runin(box, run + "2 --out two");
  ASSERT_EQ(two.code, 0) << two.err;

  const auto [value, areas] = bestnearplant(g, 5);
  EXPECT_EQ(areas, g.plus);
  auto rows = readcsv(readfile(box.dir / "one" / "clusters.csv"));
  ASSERT_GE(rows.size(), 2u);
  auto first = record(rows[0], rows[1]);
  std::set<int> found;
  for (const std::string& id : words(first["area_ids"])) found.insert(std::stoi(id.substr(1)));
  EXPECT_EQ(found, g.plus);
  EXPECT_NEAR(std::stod(first["statistic"]), value, 1e-9 * value);
  EXPECT_EQ(first["mc_rank"], "1");
  // The replicates' maxima are those of windows of five areas under the null,
  // far below the plant's (a short last area or a lump in it would show).
  const auto maxima = lines(readfile(box.dir / "one" / "lambda.txt"));
  ASSERT_GT(maxima.size(), 11u);
  for (int j = 2; j <= 10; ++j) EXPECT_LT(std::stod(maxima[j]), 30.0) << j;

  for (const char* name : {"clusters.csv", "areas.csv", "lambda.txt", "node.txt", "inputs/coords.txt",
                           "inputs/expected.txt", "inputs/neighbours.gal"})
    EXPECT_EQ(readfile(box.dir / "one" / name), readfile(box.dir / "two" / name)) << name;
  std::string params = readfile(box.dir / "one" / "inputs" / "params.txt");
  params.replace(params.find("THREADS=1\n"), 10, "THREADS=2\n");
  EXPECT_EQ(params, readfile(box.dir / "two" / "inputs" / "params.txt"));
  EXPECT_EQ(undated(readfile(box.dir / "one" / "report.txt")),
            undated(readfile(box.dir / "two" / "report.txt")));

  // qorvex keeps its own limit: the recorded run is more than it reads.
  Outcome q = runin(box, "cd one/inputs && " + quoted(QORVEX_BIN) + " /params.txt");
  EXPECT_EQ(q.code, 3);
  EXPECT_NE(q.out.find("Read Error -- more than 32767 areas"), std::string::npos) << q.out;
}

}  // namespace
