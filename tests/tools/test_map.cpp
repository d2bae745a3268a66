// qorvex-map: pixel colours at the areas of a rendered NC map (polygons and
// points), a NODEFILE without clusters, the three output formats, and failures.

#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <map>

#include "toolrun.h"

using namespace qvtoolstest;

namespace {

const std::string map = quoted(QORVEX_MAP_BIN);

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
  bool operator<(const Rgb& o) const { return std::tie(r, g, b) < std::tie(o.r, o.g, o.b); }
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

constexpr Rgb mostlikelyred{0xd7, 0x19, 0x1c};   // the first cluster colour
constexpr Rgb nocluster{0xe8, 0xe8, 0xe8};       // polygons outside every cluster
constexpr Rgb nopoint{0xbd, 0xbd, 0xbd};         // points outside every cluster

struct Png {
  cairo_surface_t* s;
  explicit Png(const fs::path& p) : s(cairo_image_surface_create_from_png(p.c_str())) {}
  ~Png() { cairo_surface_destroy(s); }
  bool ok() const { return cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }
  Rgb at(double x, double y) const {
    int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
    EXPECT_GE(ix, 0);
    EXPECT_GE(iy, 0);
    EXPECT_LT(ix, cairo_image_surface_get_width(s));
    EXPECT_LT(iy, cairo_image_surface_get_height(s));
    const unsigned char* row = cairo_image_surface_get_data(s) + iy * cairo_image_surface_get_stride(s);
    uint32_t v = reinterpret_cast<const uint32_t*>(row)[ix];
    return {static_cast<int>((v >> 16) & 255), static_cast<int>((v >> 8) & 255), static_cast<int>(v & 255)};
  }
};

struct Position {
  double x, y;
  int cluster;
  bool labelled;
};

std::map<std::string, Position> positions(const fs::path& p) {
  std::map<std::string, Position> out;
  for (const std::string& l : lines(readfile(p))) {
    auto w = words(l);
    if (w.size() != 5) continue;
    out[w[0]] = {std::stod(w[1]), std::stod(w[2]), std::stoi(w[3]), w[4] == "1"};
  }
  return out;
}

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
    if (p.labelled) continue;   // the cluster's number is printed there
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

bool saturated(Rgb c) { return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}) > 120; }
bool pale(Rgb c) { return std::min({c.r, c.g, c.b}) > 140; }

}  // namespace

TEST(Map, NcPolygonsAreFilledByCluster) {
  Sandbox box;
  ncrun(box);
  Outcome r = runin(box, map + " --lambda lambda.txt --node node.txt --layer areas.geojson --id name"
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

  // Cluster 5 is a single area under its own number, so four clusters show a colour.
  auto colour = checkcolours(png, pos, nocluster);
  ASSERT_EQ(colour.size(), 4u);
  // Clusters 1 and 2 are significant (p = 0.001): full colours; 3 and 4 are not: pale.
  EXPECT_TRUE(saturated(colour[1]) && saturated(colour[2]));
  EXPECT_TRUE(pale(colour[3]) && pale(colour[4]));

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
  // The number goes beside the point here, so even the labelled points show their colour.
  for (auto& [name, p] : pos) p.labelled = false;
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
  Outcome r = runin(box, map + " --lambda lambda.txt --node empty-node.txt --layer areas.geojson --id name"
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
      {"layer without id", " --lambda lambda.txt --node node.txt --layer areas.geojson --out m", 1,
       "--layer and --id go together"},
      {"missing lambda", " --lambda nosuch.txt --node node.txt --out m", 2, "cannot open nosuch.txt"},
      {"short lambda", " --lambda short-lambda.txt --node node.txt --out m", 2, "short-lambda.txt: the file ends before the bounding box"},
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
