// qorvex-map: pixel colours at the areas of a rendered NC map (polygons and
// points), a NODEFILE without clusters, the output formats, the options, and
// failures.

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "mappng.h"
#include "toolrun.h"

using namespace qvtoolstest;

namespace {

const std::string map = quoted(QORVEX_MAP_BIN);

// The NC example run (Poisson model, flexible windows, 999 replicates) in a sandbox.
void ncrun(const Sandbox& box) {
  for (const char* f : {"expected.txt", "coords.txt", "matrix.txt", "params-flexible.txt", "areas.geojson"})
    fs::copy_file(ncdir / f, box.dir / f);
  Outcome r = runin(box, quoted(QORVEX_BIN) + " /params-flexible.txt");
  ASSERT_EQ(r.code, 0) << r.out;
}

// The colours at the areas: one colour per cluster, distinct between clusters,
// the first cluster in the most likely red, every other area in `outside`.
// Returns the colour of each cluster.
std::map<int, Rgb> checkcolours(const Png& png, const std::map<std::string, Position>& pos, Rgb outside) {
  std::map<int, Rgb> colour;
  for (const auto& [name, p] : pos) {
    Rgb c = png.at(p.x, p.y);
    if (p.cluster == 0) {
      EXPECT_EQ(c, outside) << name;
      continue;
    }
    auto [it, fresh] = colour.emplace(p.cluster, c);
    if (!fresh) {
      EXPECT_EQ(c, it->second) << name << " in cluster " << p.cluster;
    }
  }
  std::set<Rgb> distinct;
  for (const auto& [k, c] : colour) {
    distinct.insert(c);
    EXPECT_FALSE(c == outside) << "cluster " << k;
  }
  EXPECT_EQ(distinct.size(), colour.size());
  if (colour.count(1)) {
    EXPECT_EQ(colour[1], mostlikelyred);
  }
  return colour;
}

// Full colours have a channel below 70; their pale forms (mixed with white) none below 135.
bool saturated(Rgb c) { return std::min({c.r, c.g, c.b}) < 70; }
bool pale(Rgb c) { return std::min({c.r, c.g, c.b}) >= 135; }

}  // namespace

TEST(Map, NcPolygonsAreFilledByCluster) {
  Sandbox box;
  ncrun(box);
  Outcome r = runin(box, map +
                             " --lambda lambda.txt --node node.txt --layer areas.geojson --id name"
                             " --title 'NC SIDS' --out nc --positions pos.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("100 areas, 5 clusters (2 significant)"), std::string::npos) << r.out;
  Png png(box.dir / "nc.png");
  ASSERT_TRUE(png.ok());
  auto pos = positions(box.dir / "pos.txt");
  ASSERT_EQ(pos.size(), 100u);
  // Known areas: Scotland (37165) lies in the most likely cluster, Hertford
  // (37091) in the second one; Ashe (37009) and Wake (37183) in none.
  EXPECT_EQ(pos["37165"].cluster, 1);
  EXPECT_EQ(pos["37091"].cluster, 2);
  EXPECT_EQ(pos["37009"].cluster, 0);
  EXPECT_EQ(pos["37183"].cluster, 0);
  EXPECT_EQ(png.at(pos["37165"].x, pos["37165"].y), mostlikelyred);
  EXPECT_EQ(png.at(pos["37009"].x, pos["37009"].y), nocluster);
  EXPECT_EQ(png.at(pos["37183"].x, pos["37183"].y), nocluster);

  // The pixel of an area moves off the cluster's number, so every cluster,
  // the one-area cluster 5 too, shows its colour there.
  auto colour = checkcolours(png, pos, nocluster);
  ASSERT_EQ(colour.size(), 5u);
  // Clusters 1 and 2 are significant (p = 0.001): full colours; 3 to 5 are not: pale.
  EXPECT_TRUE(saturated(colour[1]) && saturated(colour[2]));
  EXPECT_TRUE(pale(colour[3]) && pale(colour[4]) && pale(colour[5]));
  // Every cluster is wide enough for its number inside: on one of its own areas.
  std::map<int, int> labels;
  for (const auto& [name, p] : pos)
    if (p.labelled) {
      EXPECT_NE(p.cluster, 0) << name;
      labels[p.cluster]++;
    }
  EXPECT_EQ(labels, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));

  std::string svg = readfile(box.dir / "nc.svg");
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  EXPECT_EQ(readfile(box.dir / "nc.pdf").rfind("%PDF-", 0), 0u);
}

// Without a layer the areas are points joined by the adjacency edges.
TEST(Map, NcPointsAndEdgesWithoutALayer) {
  Sandbox box;
  ncrun(box);
  Outcome r = runin(box, map + " --lambda lambda.txt --node node.txt --out pts --positions pos.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  Png png(box.dir / "pts.png");
  ASSERT_TRUE(png.ok());
  auto pos = positions(box.dir / "pos.txt");
  ASSERT_EQ(pos.size(), 100u);
  auto colour = checkcolours(png, pos, nopoint);
  ASSERT_EQ(colour.size(), 5u);
  EXPECT_TRUE(saturated(colour[1]) && saturated(colour[2]));
  EXPECT_TRUE(pale(colour[3]) && pale(colour[4]) && pale(colour[5]));
  // An adjacency edge of the most likely cluster, Robeson (37155) - Scotland
  // (37165), is drawn between the points: its midpoint is red too.
  const Position& a = pos["37155"];
  const Position& b = pos["37165"];
  Rgb mid = png.at((a.x + b.x) / 2, (a.y + b.y) / 2);
  EXPECT_GT(mid.r, 150);
  EXPECT_LT(mid.g, 60);
  EXPECT_TRUE(fs::file_size(box.dir / "pts.svg") > 0 && fs::file_size(box.dir / "pts.pdf") > 0);
}

TEST(Map, NodeFileWithoutClusters) {
  Sandbox box;
  ncrun(box);
  box.put("empty-node.txt", "");
  Outcome r = runin(box, map +
                             " --lambda lambda.txt --node empty-node.txt --layer areas.geojson --id name"
                             " --out none --positions pos.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("100 areas, 0 clusters (0 significant)"), std::string::npos) << r.out;
  Png png(box.dir / "none.png");
  ASSERT_TRUE(png.ok());
  auto pos = positions(box.dir / "pos.txt");
  ASSERT_EQ(pos.size(), 100u);
  for (const auto& [name, p] : pos) {
    EXPECT_EQ(p.cluster, 0);
    EXPECT_EQ(png.at(p.x, p.y), nocluster) << name;
  }
}

TEST(Map, Failures) {
  Sandbox box;
  ncrun(box);
  box.put("short-lambda.txt", "3\n1.5\n");
  box.put("bad-node.txt", "999\t1\t35.0\t-79.0\n***0.5\n");
  struct Case {
    const char* what;
    std::string args;
    int code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no options", "", 1, "--lambda, --node and --out are required"},
      {"unknown option", " --lambda lambda.txt --node node.txt --out m --colour red", 1,
       "The following arguments were not expected: red --colour"},
      {"alpha out of range", " --lambda lambda.txt --node node.txt --out m --alpha 2", 1, "--alpha"},
      {"label without layer", " --lambda lambda.txt --node node.txt --out m --label NAME", 1,
       "--label needs --layer"},
      {"missing label field",
       " --lambda lambda.txt --node node.txt --layer areas.geojson --id name --label county --out m", 3,
       "layer areas has no field \"county\" (fields: name, label, cases, population, expected)"},
      {"params without map files", " --params expected.txt --out m", 2,
       "expected.txt sets no LAMBDAFILE or NODEFILE"},
      {"layer without id", " --lambda lambda.txt --node node.txt --layer areas.geojson --out m", 1,
       "--layer and --id go together"},
      {"missing lambda", " --lambda nosuch.txt --node node.txt --out m", 2, "cannot open nosuch.txt"},
      {"short lambda", " --lambda short-lambda.txt --node node.txt --out m", 2,
       "short-lambda.txt: the file ends before the bounding box"},
      {"unknown area in node", " --lambda lambda.txt --node bad-node.txt --out m", 2,
       "bad-node.txt: line 1: area position 999 is not in the LAMBDAFILE"},
      {"missing id field", " --lambda lambda.txt --node node.txt --layer areas.geojson --id FIPS --out m", 3,
       "layer areas has no field \"FIPS\""},
      {"unwritable output", " --lambda lambda.txt --node node.txt --out nosuchdir/m", 4,
       "cannot write nosuchdir/m.svg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = runin(box, map + c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(std::string("qorvex-map: ") + c.message), std::string::npos) << r.err;
  }
}

namespace {

// A GeoJSON layer of n x n squares of `size` degrees from (-80, 35); cell
// (row, col) is named rRcC, labelled "Cell R-C", with `cases(row, col)` cases
// and a population of 1000.
template <class Cases>
std::string gridlayer(int n, double size, Cases cases, const std::string& extra = "") {
  std::string s = "{\"type\":\"FeatureCollection\",\"features\":[";
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      double x = -80 + c * size, y = 35 + r * size;
      char buf[512];
      std::snprintf(
          buf, sizeof buf,
          "%s{\"type\":\"Feature\",\"properties\":{\"name\":\"r%dc%d\",\"label\":\"Cell %d-%d\",\"cases\":%d,"
          "\"population\":1000},\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[[%.6f,%.6f],[%.6f,%.6f],"
          "[%.6f,%.6f],[%.6f,%.6f],[%.6f,%.6f]]]}}\n",
          r || c ? "," : "", r, c, r, c, cases(r, c), x, y, x + size, y, x + size, y + size, x, y + size, x,
          y);
      s += buf;
    }
  return s + extra + "]}\n";
}

// Prepares the layer, scans it with CLUSTERSIZE 1 and 99 replicates, and maps it.
Outcome scanandmap(const Sandbox& box, const std::string& layer, const std::string& mapargs) {
  box.put("grid.geojson", layer);
  Outcome r = runin(box, quoted(QORVEX_PREP_BIN) +
                             " grid.geojson --id name --cases cases --population population --expected");
  EXPECT_EQ(r.code, 0) << r.err;
  std::string params = readfile(box.dir / "params.txt");
  params += "CLUSTERSIZE=1\nSIMCOUNT=99\n";
  box.put("params.txt", params);
  r = runin(box, quoted(QORVEX_BIN) + " /params.txt");
  EXPECT_EQ(r.code, 0) << r.out;
  return runin(box,
               map + " --params params.txt --layer grid.geojson --id name --positions pos.txt " + mapargs);
}

struct Disc {
  double x, y, r;
};

// The numbered discs of the HTML report's map.
std::vector<Disc> badges(const std::string& html) {
  std::vector<Disc> out;
  for (std::size_t at = 0; (at = html.find("<g class=\"badge\">", at)) != std::string::npos; ++at) {
    std::size_t c = html.find("<circle cx=\"", at);
    Disc d;
    if (std::sscanf(html.c_str() + c, "<circle cx=\"%lf\" cy=\"%lf\" r=\"%lf\"", &d.x, &d.y, &d.r) == 3)
      out.push_back(d);
  }
  return out;
}

}  // namespace

// Dozens of one-area clusters, many of them touching: touching clusters never
// share a colour, the red stays the most likely cluster's, pale forms stand
// out from the background, and no number disc lies over another.
TEST(Map, DozensOfTouchingClustersReadRight) {
  Sandbox box;
  // Raised rates in horizontal pairs and diagonal runs, so that clusters touch.
  auto cases = [](int r, int c) { return (r * 3 + c) % 5 < 2 ? 14 + (r * 7 + c * 3) % 9 : 4; };
  Outcome r = scanandmap(box, gridlayer(12, 0.1, cases), "--label label --out many");
  ASSERT_EQ(r.code, 0) << r.err;
  int nclusters = 0, nsig = 0;
  ASSERT_EQ(
      std::sscanf(r.out.c_str(), "qorvex-map: 144 areas, %d clusters (%d significant)", &nclusters, &nsig), 2)
      << r.out;
  EXPECT_GE(nclusters, 30);
  EXPECT_GE(nsig, 5);
  EXPECT_LT(nsig, nclusters);

  Png png(box.dir / "many.png");
  ASSERT_TRUE(png.ok());
  auto pos = positions(box.dir / "pos.txt");
  ASSERT_EQ(pos.size(), 144u);
  std::map<int, Rgb> colour;
  for (const auto& [name, p] : pos) {
    Rgb c = png.at(p.x, p.y);
    if (!p.cluster) {
      EXPECT_EQ(c, nocluster) << name;
      continue;
    }
    colour[p.cluster] = c;
    EXPECT_GE(channeldistance(c, nocluster), 40) << name << " in cluster " << p.cluster << ": " << c;
    if (p.cluster != 1) {
      EXPECT_NE(c, mostlikelyred) << name;
    }
  }
  ASSERT_EQ(static_cast<int>(colour.size()), nclusters);
  EXPECT_EQ(colour[1], mostlikelyred);
  int touching = 0;
  for (int r = 0; r < 12; ++r)
    for (int c = 0; c < 12; ++c)
      for (auto [dr, dc] : {std::pair{0, 1}, {1, -1}, {1, 0}, {1, 1}}) {
        int r2 = r + dr, c2 = c + dc;
        if (r2 >= 12 || c2 < 0 || c2 >= 12) continue;
        std::string a = "r" + std::to_string(r) + "c" + std::to_string(c);
        std::string b = "r" + std::to_string(r2) + "c" + std::to_string(c2);
        if (!pos[a].cluster || !pos[b].cluster) continue;
        ++touching;
        EXPECT_GE(channeldistance(colour[pos[a].cluster], colour[pos[b].cluster]), 30)
            << a << " (cluster " << pos[a].cluster << ") and " << b << " (cluster " << pos[b].cluster << ")";
      }
  EXPECT_GE(touching, 20);

  std::string html = readfile(box.dir / "many.html");
  auto discs = badges(html);
  ASSERT_EQ(static_cast<int>(discs.size()), nclusters);
  for (std::size_t i = 0; i < discs.size(); ++i)
    for (std::size_t j = i + 1; j < discs.size(); ++j)
      EXPECT_GE(std::hypot(discs[i].x - discs[j].x, discs[i].y - discs[j].y), discs[i].r + discs[j].r)
          << i << " " << j;
  EXPECT_NE(html.find("data-id=\"r0c0\" data-label=\"Cell 0-0\""), std::string::npos);
}

// A cluster of one area a few hundred metres wide among areas of a degree:
// its colour stays visible at its pixel, and its number is printed beside it.
TEST(Map, TinyClusterKeepsAPatchOfItsColour) {
  Sandbox box;
  auto cases = [](int, int) { return 10; };
  // The tiny area: 0.004 degrees square just off the grid's north-east corner,
  // with 40 cases in a population of 1000.
  std::string tiny =
      ",{\"type\":\"Feature\",\"properties\":{\"name\":\"tiny\",\"label\":\"Tiny\",\"cases\":40,"
      "\"population\":1000},"
      "\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[[-75,40],[-74.996,40],[-74.996,40.004],[-75,40."
      "004],[-75,40]]]}}";
  // r0c0 has no population: the scan excludes it.
  std::string layer = gridlayer(5, 1.0, cases, tiny);
  const std::string r0c0 = "\"name\":\"r0c0\",\"label\":\"Cell 0-0\",\"cases\":10,\"population\":1000";
  ASSERT_NE(layer.find(r0c0), std::string::npos);
  layer.replace(layer.find(r0c0), r0c0.size(),
                "\"name\":\"r0c0\",\"label\":\"Cell 0-0\",\"cases\":0,\"population\":0");
  Outcome r = scanandmap(box, layer, "--out tiny");
  ASSERT_EQ(r.code, 0) << r.err;
  auto pos = positions(box.dir / "pos.txt");
  ASSERT_EQ(pos.count("tiny"), 1u);
  EXPECT_EQ(pos["tiny"].cluster, 1);
  EXPECT_FALSE(pos["tiny"].labelled);
  Png png(box.dir / "tiny.png");
  EXPECT_EQ(png.at(pos["tiny"].x, pos["tiny"].y), mostlikelyred);
  // Its neighbours keep their own colour.
  EXPECT_EQ(png.at(pos["r4c4"].x, pos["r4c4"].y), nocluster);

  // The excluded area is hatched: around its pixel both the background and
  // the dark hatching show; the report says it is excluded.
  int light = 0, dark = 0;
  for (int dy = -6; dy <= 6; ++dy)
    for (int dx = -6; dx <= 6; ++dx) {
      Rgb c = png.at(pos["r0c0"].x + dx, pos["r0c0"].y + dy);
      light += c == nocluster;
      dark += c.r < 160;
    }
  EXPECT_GT(light, 20);
  EXPECT_GT(dark, 10);
  EXPECT_NE(readfile(box.dir / "tiny.html").find("<title>r0c0: 0 cases; excluded from the scan</title>"),
            std::string::npos);
}

// --out with an extension, --alpha, --significant-only, --label, --dpi,
// --width and a long title, on the NC run.
TEST(Map, Options) {
  Sandbox box;
  ncrun(box);
  const std::string base = map + " --params params-flexible.txt --layer areas.geojson --id name";
  Outcome r = runin(box, base + " --title 'NC SIDS' --out plain --positions plain.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  Png plain(box.dir / "plain.png");

  const std::string longtitle =
      "'Sudden infant death syndrome in the one hundred counties of North Carolina, 1974 to 1978:"
      " flexible windows of up to fifteen counties under the Poisson model, 999 replicates'";
  r = runin(box, base + " --title " + longtitle +
                     " --alpha 0.7 --significant-only --label label --dpi 192"
                     " --out opt.png --positions opt.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("100 areas, 5 clusters (3 significant); wrote opt.svg, opt.png, opt.pdf, opt.html"),
            std::string::npos)
      << r.out;
  for (const char* f : {"opt.png", "opt.svg", "opt.pdf", "opt.html"})
    EXPECT_TRUE(fs::exists(box.dir / f)) << f;
  EXPECT_FALSE(fs::exists(box.dir / "opt.png.png"));

  Png png(box.dir / "opt.png");
  ASSERT_TRUE(png.ok());
  // Twice the resolution; the title wraps onto more lines instead of widening the picture.
  EXPECT_EQ(png.width(), 2 * plain.width());
  EXPECT_GE(png.height(), 2 * (plain.height() + 26));
  auto pos = positions(box.dir / "opt.txt");
  auto plainpos = positions(box.dir / "plain.txt");
  // At alpha 0.7 cluster 3 (p = 0.693) is significant and in full colour;
  // clusters 4 and 5 (p 0.998 and 1) are left out.
  for (const auto& [name, p] : pos) {
    Rgb c = png.at(p.x, p.y);
    int was = plainpos[name].cluster;
    if (was >= 4) {
      EXPECT_EQ(p.cluster, 0) << name;
      EXPECT_EQ(c, nocluster) << name;
    } else {
      EXPECT_EQ(p.cluster, was) << name;
    }
    if (p.cluster) {
      EXPECT_LT(std::min({c.r, c.g, c.b}), 70) << name << " " << c;
    }
  }
  std::string html = readfile(box.dir / "opt.html");
  EXPECT_NE(html.find("data-id=\"37165\" data-label=\"Scotland\""), std::string::npos);
  EXPECT_NE(html.find("2 cluster(s) with p &gt; 0.7 are not shown"), std::string::npos);

  r = runin(box, base + " --width 1600 --out wide.pdf");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Png(box.dir / "wide.png").width(), 1600);
}

// Planar coordinates have no known unit: the map and the report say "map
// units". The parameter file tells qorvex-map that the coordinates are planar.
TEST(Map, PlanarCoordinatesAreInMapUnits) {
  Sandbox box;
  box.put("grid.geojson", gridlayer(4, 1.0, [](int r, int c) { return r == 0 && c < 2 ? 30 : 5; }));
  Outcome r =
      runin(box, quoted(QORVEX_PREP_BIN) +
                     " grid.geojson --id name --cases cases --population population --expected --planar");
  ASSERT_EQ(r.code, 0) << r.err;
  r = runin(box, quoted(QORVEX_BIN) + " /params.txt");
  ASSERT_EQ(r.code, 0) << r.out;
  r = runin(box, map + " --params params.txt --out pts --positions pos.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  std::string html = readfile(box.dir / "pts.html");
  EXPECT_NE(html.find("map units (planar, unit unknown)"), std::string::npos);
  // The points keep their planar proportions: the squares are about 111 km
  // tall and 91 km wide, so a row step is 1.22 times a column step.
  auto pos = positions(box.dir / "pos.txt");
  double dx = pos["r0c1"].x - pos["r0c0"].x, dy = pos["r0c0"].y - pos["r1c0"].y;
  EXPECT_NEAR(dy / dx, 111.0 / 91.0, 0.03);
  // On degrees the plane is in metres and the scale bar in kilometres.
  r = runin(box, map + " --params params.txt --layer grid.geojson --id name --out poly");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(readfile(box.dir / "poly.html").find("kilometres (equal-area projection)"), std::string::npos);
}
