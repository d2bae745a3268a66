// qorvex-prep: the NC layer against the published input files, a qorvex run on
// the prepared files, queen contiguity and snapping on a hand-made grid, and
// every failure on small hand-made layers.

#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>

#include <cmath>
#include <map>
#include <set>

#include "toolrun.h"

using namespace qvtoolstest;

namespace {

const std::string prep = quoted(QORVEX_PREP_BIN);

std::string nclayer() { return quoted((ncdir / "areas.geojson").string()); }

std::string props(const std::string& name, const std::string& cases, const std::string& pop) {
  return "\"name\":" + name + ",\"cases\":" + cases + ",\"population\":" + pop;
}

// A 2 x 2 grid of one-degree squares (A B below, C D above) and a fifth square
// E about 90 m east of B, with no shared point.
std::vector<std::string> grid() {
  return {feature(props("\"A\"", "1", "100"), square(-80, 35)),
          feature(props("\"B\"", "2", "200"), square(-79, 35)),
          feature(props("\"C\"", "0", "300"), square(-80, 36)),
          feature(props("\"D\"", "4", "100"), square(-79, 36)),
          feature(props("\"E\"", "3", "300"), square(-77.999, 35))};
}

std::set<std::pair<std::string, std::string>> matrixpairs(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& l : lines(text))
    if (!l.empty()) rows.push_back(words(l));
  std::set<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].size(), rows.size() + 1) << "row " << rows[i][0];
    for (std::size_t j = 0; j < rows.size(); ++j) {
      EXPECT_EQ(rows[i][j + 1], rows[j][i + 1]) << "asymmetric at " << i << "," << j;
      if (i < j && rows[i][j + 1] != "0") pairs.emplace(rows[i][0], rows[j][0]);
    }
    EXPECT_EQ(rows[i][i + 1], "0");
  }
  return pairs;
}

// Positions, cluster numbers and p-values of a NODEFILE, coordinates left out.
std::vector<std::string> nodeskeleton(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : lines(text)) {
    std::vector<std::string> w = words(l);
    out.push_back(w.size() == 4 ? w[0] + " " + w[1] : l);
  }
  return out;
}

}  // namespace

TEST(Prep, NcLayerReproducesThePublishedInputFiles) {
  Sandbox box;
  Outcome r =
      runin(box, prep + " " + nclayer() + " --id name --cases cases --population population --out binom");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("100 areas, 667 cases, total population 329962, 245 neighbour pairs"),
            std::string::npos)
      << r.out;
  fs::path out = box.dir / "binom";
  EXPECT_EQ(readfile(out / "cases.txt"), readfile(ncdir / "cases.txt"));

  // The published matrix came from the unrounded polygons; on the 5-decimal
  // layer shared vertices stay identical, so no pair is gained or lost.
  auto ours = matrixpairs(readfile(out / "matrix.txt"));
  auto published = matrixpairs(readfile(ncdir / "matrix.txt"));
  EXPECT_EQ(ours.size(), 245u);
  EXPECT_EQ(ours, published);
  EXPECT_EQ(readfile(out / "matrix.txt"), readfile(ncdir / "matrix.txt"));

  // The GAL file lists the same neighbours in the same order; only the header
  // names our layer and id field.
  auto gal = lines(readfile(out / "neighbours.gal"));
  auto pubgal = lines(readfile(ncdir / "neighbours.gal"));
  ASSERT_EQ(gal.size(), pubgal.size());
  EXPECT_EQ(gal[0], "0 100 areas name");
  for (std::size_t k = 1; k < gal.size(); ++k) EXPECT_EQ(gal[k], pubgal[k]) << "line " << k + 1;

  // Centroids: same areas in the same order, within 10 m of the published ones
  // (those came from the unrounded polygons on another equal-area plane).
  auto xy = lines(readfile(out / "coords.txt"));
  auto pubxy = lines(readfile(ncdir / "coords.txt"));
  ASSERT_EQ(xy.size(), pubxy.size());
  for (std::size_t k = 0; k < xy.size(); ++k) {
    auto a = words(xy[k]), b = words(pubxy[k]);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0], b[0]);
    double dlat = (std::stod(a[1]) - std::stod(b[1])) * 111195.0;
    double dlon = (std::stod(a[2]) - std::stod(b[2])) * 111195.0 * std::cos(std::stod(b[1]) * M_PI / 180);
    EXPECT_LT(std::hypot(dlat, dlon), 10.0) << a[0];
  }
  std::string params = readfile(out / "params.txt");
  EXPECT_NE(params.find("CASE=cases.txt\n"), std::string::npos);
  EXPECT_NE(params.find("MODEL=BINOMIAL\n"), std::string::npos);
  EXPECT_NE(params.find("CARTESIAN=0\n"), std::string::npos);
  // The run reads the neighbour file; the matrix file stays beside it.
  EXPECT_NE(params.find("NEIGHBOURS=neighbours.gal\n"), std::string::npos);
  EXPECT_NE(params.find("MATRIX=matrix.txt\n"), std::string::npos);

  r = runin(
      box, prep + " " + nclayer() + " --id name --cases cases --population population --expected --out pois");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readfile(box.dir / "pois" / "expected.txt"), readfile(ncdir / "expected.txt"));
  EXPECT_NE(readfile(box.dir / "pois" / "params.txt").find("MODEL=POISSON\n"), std::string::npos);
}

// The prepared files and ready parameter file drive a full qorvex run, which
// finds the same clusters with the same p-values as the published files.
TEST(Prep, QorvexRunsOnPreparedFilesLikeOnThePublishedOnes) {
  Sandbox box;
  Outcome r = runin(box, prep + " " + nclayer() +
                             " --id name --cases cases --population population --expected --out prepared");
  ASSERT_EQ(r.code, 0) << r.err;
  r = runin(box, "cd prepared && " + quoted(QORVEX_BIN) + " /params.txt");
  ASSERT_EQ(r.code, 0) << r.out;
  std::string report = readfile(box.dir / "prepared" / "results.txt");
  EXPECT_NE(report.find("Number of census areas.: 100"), std::string::npos);
  EXPECT_NE(report.find("MOST LIKELY CLUSTER"), std::string::npos);
  EXPECT_NE(report.find("  Neighbour File:   neighbours.gal"), std::string::npos);

  fs::create_directory(box.dir / "published");
  for (const char* f : {"expected.txt", "coords.txt", "matrix.txt", "params-flexible.txt"})
    fs::copy_file(ncdir / f, box.dir / "published" / f);
  r = runin(box, "cd published && " + quoted(QORVEX_BIN) + " /params-flexible.txt");
  ASSERT_EQ(r.code, 0) << r.out;
  auto ours = nodeskeleton(readfile(box.dir / "prepared" / "node.txt"));
  auto theirs = nodeskeleton(readfile(box.dir / "published" / "node.txt"));
  EXPECT_FALSE(ours.empty());
  EXPECT_EQ(ours, theirs);
}

TEST(Prep, QueenContiguitySnappingAndPlanarCoordinates) {
  Sandbox box;
  box.put("grid.geojson", collection(grid()));
  Outcome r = runin(box, prep + " grid.geojson --id name --cases cases --population population --out s0");
  ASSERT_EQ(r.code, 0) << r.err;
  using P = std::set<std::pair<std::string, std::string>>;
  // A corner is enough (A-D, B-C); E, 90 m away, touches nothing.
  EXPECT_EQ(matrixpairs(readfile(box.dir / "s0" / "matrix.txt")),
            (P{{"A", "B"}, {"A", "C"}, {"A", "D"}, {"B", "C"}, {"B", "D"}, {"C", "D"}}));
  EXPECT_NE(r.err.find("area E has no neighbour"), std::string::npos) << r.err;
  EXPECT_EQ(readfile(box.dir / "s0" / "neighbours.gal"),
            "0 5 grid name\nA 3\nB C D\nB 3\nA C D\nC 3\nA B D\nD 3\nA B C\nE 0\n\n");

  // 100 m of snapping reaches across the 90 m gap to B and D, 50 m does not.
  r = runin(box,
            prep + " grid.geojson --id name --cases cases --population population --snap 100 --out s100");
  ASSERT_EQ(r.code, 0) << r.err;
  P pairs = matrixpairs(readfile(box.dir / "s100" / "matrix.txt"));
  EXPECT_EQ(pairs.size(), 8u);
  EXPECT_TRUE(pairs.count({"B", "E"}) && pairs.count({"D", "E"}));
  r = runin(box, prep + " grid.geojson --id name --cases cases --population population --snap 50 --out s50");
  EXPECT_EQ(matrixpairs(readfile(box.dir / "s50" / "matrix.txt")).size(), 6u);

  // Planar kilometres: squares of one degree are about 111 km tall and
  // 90 km wide at 35.5 degrees north; the params ask for CARTESIAN=1.
  r = runin(box, prep + " grid.geojson --id name --cases cases --population population --planar --out pl");
  ASSERT_EQ(r.code, 0) << r.err;
  auto xy = lines(readfile(box.dir / "pl" / "coords.txt"));
  auto a = words(xy[0]), b = words(xy[1]), c = words(xy[2]);
  EXPECT_NEAR(std::stod(c[1]) - std::stod(a[1]), 111.0, 1.0);  // northing first
  EXPECT_NEAR(std::stod(b[2]) - std::stod(a[2]), 90.6, 1.5);   // then easting
  EXPECT_NEAR(std::stod(a[2]) - std::stod(b[2]), -(std::stod(b[2]) - std::stod(a[2])), 1e-9);
  EXPECT_NE(readfile(box.dir / "pl" / "params.txt").find("CARTESIAN=1\n"), std::string::npos);

  // Expected counts: population x total cases / total population, six decimals.
  r = runin(box, prep + " grid.geojson --id name --cases cases --population population --expected --out ex");
  EXPECT_EQ(readfile(box.dir / "ex" / "expected.txt"),
            "A 1 1.000000\nB 2 2.000000\nC 0 3.000000\nD 4 1.000000\nE 3 3.000000\n");
}

TEST(Prep, InvalidGeometryIsRepairedWithAWarningNamingTheArea) {
  Sandbox box;
  auto f = grid();
  // A bow tie: the ring crosses itself.
  f[4] = feature(props("\"E\"", "3", "300"),
                 "{\"type\":\"Polygon\",\"coordinates\":[[[-77,35],[-76,36],[-76,35],[-77,36],[-77,35]]]}");
  box.put("bowtie.geojson", collection(f));
  Outcome r = runin(box, prep + " bowtie.geojson --id name --cases cases --population population --out o");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: area E: invalid geometry"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("repaired"), std::string::npos) << r.err;
  // The centroid of the two triangles is the crossing point.
  auto e = words(lines(readfile(box.dir / "o" / "coords.txt"))[4]);
  EXPECT_NEAR(std::stod(e[2]), -76.5, 0.01);
}

TEST(Prep, EachFailureHasItsCodeAndMessage) {
  auto with = [](int k, const std::string& p, const std::string& geometry = "") {
    auto f = grid();
    f[k] = feature(p, geometry.empty() ? square(-80 + k % 2, 35 + k / 2) : geometry);
    return collection(f);
  };
  struct Case {
    const char* what;
    std::string layer;  // GeoJSON text, or empty for the grid
    std::string args;   // after the layer file name
    int code;
    const char* message;
  };
  const std::string std_args = " --id name --cases cases --population population";
  const std::vector<Case> cases = {
      {"missing field", "", " --id name --cases deaths --population population", 3,
       "layer layer has no cases field \"deaths\" (fields: name, cases, population)"},
      {"non-integer cases", with(1, props("\"B\"", "2.5", "200")), std_args, 4,
       "area B: the case count 2.5 is not an integer"},
      {"negative cases", with(1, props("\"B\"", "-2", "200")), std_args, 4,
       "area B: the case count -2 is negative"},
      {"text cases", with(1, props("\"B\"", "\"two\"", "200")), std_args, 4,
       "area B: the case count \"two\" is not an integer"},
      {"missing cases", with(1, props("\"B\"", "null", "200")), std_args, 4,
       "area B: the case count is missing"},
      {"negative population", with(1, props("\"B\"", "2", "-1")), std_args, 4,
       "area B: the population -1 is negative"},
      {"duplicate id", with(2, props("\"A\"", "0", "300")), std_args, 5, "duplicate id A"},
      {"id with a space", with(2, props("\"C 1\"", "0", "300")), std_args, 5,
       "area \"C 1\": the id contains white space"},
      {"empty id", with(2, props("\"\"", "0", "300")), std_args, 5, "feature 2: the id is empty"},
      {"null geometry", with(3, props("\"D\"", "4", "100"), "null"), std_args, 6,
       "area D: the geometry is empty"},
      {"point geometry", with(3, props("\"D\"", "4", "100"), "{\"type\":\"Point\",\"coordinates\":[-79,36]}"),
       std_args, 6, "area D: the geometry is a Point, not a polygon"},
      {"unrepairable geometry",
       with(3, props("\"D\"", "4", "100"),
            "{\"type\":\"Polygon\",\"coordinates\":[[[-79,36],[-78,37],[-77,38],[-79,36]]]}"),
       std_args, 6, "area D: the geometry is invalid"},
      {"no layer", "-", std_args, 2, "cannot open nosuch.geojson as a vector layer"},
      {"no id option", "", " --cases cases --population population", 1,
       "LAYER, --id, --cases and --population are required"},
      {"bad snap", "", std_args + " --snap -1", 1, "--snap needs a non-negative number"},
      {"output folder inside a file", "", std_args, 8, "cannot create the folder layer.geojson/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.put("layer.geojson", c.layer.empty() ? collection(grid()) : c.layer);
    std::string file = c.layer == "-" ? "nosuch.geojson" : "layer.geojson";
    Outcome r =
        runin(box, prep + " " + file + c.args + " --out " + (c.code == 8 ? "layer.geojson/x" : "out"));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(std::string("qorvex-prep: ") + c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(box.dir / "out" / "params.txt"));
  }
}

// A layer without a coordinate reference system (CSV with WKT polygons):
// latitude/longitude cannot be had, planar coordinates in layer units can.
TEST(Prep, LayerWithoutCrs) {
  Sandbox box;
  box.put("plain.csv",
          "name,cases,population,WKT\n"
          "a,1,10,\"POLYGON((0 0,2 0,2 2,0 2,0 0))\"\n"
          "b,2,20,\"POLYGON((2 0,4 0,4 2,2 2,2 0))\"\n"
          "c,0,30,\"POLYGON((10 0,12 0,12 2,10 2,10 0))\"\n");
  Outcome r = runin(box, prep + " plain.csv --id name --cases cases --population population --out o");
  EXPECT_EQ(r.code, 7);
  EXPECT_NE(r.err.find("qorvex-prep: layer plain has no coordinate reference system"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(box.dir / "o" / "coords.txt"));

  r = runin(box, prep + " plain.csv --id name --cases cases --population population --planar --out o");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readfile(box.dir / "o" / "coords.txt"),
            "a 1.000000 1.000000\nb 1.000000 3.000000\nc 1.000000 11.000000\n");
  EXPECT_EQ(readfile(box.dir / "o" / "cases.txt"), "a 1 10\nb 2 20\nc 0 30\n");
  EXPECT_EQ(readfile(box.dir / "o" / "matrix.txt"), "a 0 1 0\nb 1 0 0\nc 0 0 0\n");
}

namespace {

// A GeoPackage as R's sf writes one without a reference system: the polygon
// layer "tracts" (a, b side by side, c apart, in units of 1) on the
// "Undefined Cartesian SRS", after a point layer "sites" and before a table
// "attrs" without geometry.
void addfield(OGRLayerH layer, const char* name, OGRFieldType type) {
  OGRFieldDefnH fd = OGR_Fld_Create(name, type);
  OGR_L_CreateField(layer, fd, TRUE);
  OGR_Fld_Destroy(fd);
}

void writegeopackage(const fs::path& path) {
  GDALAllRegister();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GPKG"), path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  ASSERT_NE(ds, nullptr);
  OGRLayerH sites = GDALDatasetCreateLayer(ds, "sites", nullptr, wkbPoint, nullptr);
  OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(sites));
  OGRGeometryH g = nullptr;
  char pointwkt[] = "POINT (1 1)";
  char* w = pointwkt;
  OGR_G_CreateFromWkt(&w, nullptr, &g);
  OGR_F_SetGeometryDirectly(f, g);
  ASSERT_EQ(OGR_L_CreateFeature(sites, f), OGRERR_NONE);
  OGR_F_Destroy(f);

  OGRLayerH tracts = GDALDatasetCreateLayer(ds, "tracts", nullptr, wkbPolygon, nullptr);
  addfield(tracts, "name", OFTString);
  addfield(tracts, "cases", OFTInteger);
  addfield(tracts, "population", OFTInteger);
  struct Tract {
    const char* name;
    int cases, population;
    const char* wkt;
  };
  for (const Tract& t : {Tract{"a", 1, 10, "POLYGON ((0 0,2 0,2 2,0 2,0 0))"},
                         Tract{"b", 2, 20, "POLYGON ((2 0,4 0,4 2,2 2,2 0))"},
                         Tract{"c", 0, 30, "POLYGON ((10 0,12 0,12 2,10 2,10 0))"}}) {
    f = OGR_F_Create(OGR_L_GetLayerDefn(tracts));
    OGR_F_SetFieldString(f, 0, t.name);
    OGR_F_SetFieldInteger(f, 1, t.cases);
    OGR_F_SetFieldInteger(f, 2, t.population);
    std::string wkt = t.wkt;
    w = wkt.data();
    OGR_G_CreateFromWkt(&w, nullptr, &g);
    OGR_F_SetGeometryDirectly(f, g);
    ASSERT_EQ(OGR_L_CreateFeature(tracts, f), OGRERR_NONE);
    OGR_F_Destroy(f);
  }
  OGRLayerH attrs = GDALDatasetCreateLayer(ds, "attrs", nullptr, wkbNone, nullptr);
  addfield(attrs, "note", OFTString);
  GDALDatasetReleaseResultSet(
      ds, GDALDatasetExecuteSQL(ds, "UPDATE gpkg_geometry_columns SET srs_id = -1", nullptr, nullptr));
  GDALClose(ds);
}

}  // namespace

// Both companions on a GeoPackage without a reference system whose first
// layer holds points: the polygon layer is found, its coordinates are planar,
// and the point layer and the table are refused with the source's layers named.
TEST(Prep, GeoPackageWithoutCrsAndAPointLayerFirst) {
  Sandbox box;
  writegeopackage(box.dir / "tracts.gpkg");
  const std::string args = " tracts.gpkg --id name --cases cases --population population";
  Outcome r = runin(box, prep + args + " --out o");
  EXPECT_EQ(r.code, 7);
  EXPECT_NE(
      r.err.find(
          "qorvex-prep: layer tracts has only a planar coordinate reference system (Undefined Cartesian "
          "SRS): latitude/longitude cannot be computed (use --planar"),
      std::string::npos)
      << r.err;

  r = runin(box, prep + args + " --planar --expected --out .");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readfile(box.dir / "coords.txt"),
            "a 1.000000 1.000000\nb 1.000000 3.000000\nc 1.000000 11.000000\n");
  EXPECT_EQ(readfile(box.dir / "matrix.txt"), "a 0 1 0\nb 1 0 0\nc 0 0 0\n");
  r = runin(box, quoted(QORVEX_BIN) + " /params.txt");
  ASSERT_EQ(r.code, 0) << r.out;

  const std::string layers = "(layers: sites (Point), tracts (Polygon), attrs (no geometry))";
  struct Case {
    const char* what;
    std::string args;
    std::string message;
  };
  for (const Case& c :
       {Case{"points", " --layer-name sites",
             "layer sites of tracts.gpkg holds Point geometries, not polygons " + layers},
        Case{"table", " --layer-name attrs",
             "layer attrs of tracts.gpkg is a table without geometry; polygons are needed " + layers},
        Case{"no such layer", " --layer-name roads", "tracts.gpkg has no layer named roads " + layers}}) {
    SCOPED_TRACE(c.what);
    r = runin(box, prep + args + c.args + " --planar --out x");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("qorvex-prep: " + c.message), std::string::npos) << r.err;
    r = runin(box, quoted(QORVEX_MAP_BIN) +
                       " --lambda lambda.txt --node node.txt --layer tracts.gpkg --id name" + c.args +
                       " --out m");
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("qorvex-map: " + c.message), std::string::npos) << r.err;
  }

  // The map of the run on it, in map units.
  r = runin(box, quoted(QORVEX_MAP_BIN) + " --params params.txt --layer tracts.gpkg --id name --out m");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(readfile(box.dir / "m.html").find("map units (planar, unit unknown)"), std::string::npos);

  // A table without any geometry column.
  box.put("plain.csv", "name,cases,population\na,1,10\n");
  r = runin(box, prep + " plain.csv --id name --cases cases --population population --planar --out x");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(
      r.err.find("qorvex-prep: plain.csv holds no polygon layer (layers: plain (no geometry)); name one with "
                 "--layer-name"),
      std::string::npos)
      << r.err;
}
