// qorvex-scan: the NC layer end to end (report against qorvex on the written
// inputs, the tables and the GeoPackage read back through GDAL, relative
// risk by hand), the table join, every check of the data on small layers,
// --round, the run-time guard, and an interrupted run.

#include <cpl_json.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>
#include <sys/mount.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "toolrun.h"

using namespace qvtoolstest;

namespace {

const std::string scan = quoted(QORVEX_SCAN_BIN);

std::string nclayer() { return quoted((ncdir / "areas.geojson").string()); }

// The area lists of the report's cluster blocks, in order.
std::vector<std::string> reportclusters(const std::string& report) {
  std::vector<std::string> out;
  for (const std::string& l : lines(report)) {
    const std::size_t at = l.find(".Census areas included .: ");
    if (at != std::string::npos) {
      std::string list = l.substr(at + 26), plain;
      for (char c : list)
        if (c != ',') plain += c;
      out.push_back(plain);
    }
  }
  return out;
}

struct Counts {
  long long cases = 0;
  double pop = 0;
};

// The NC counts straight from the layer, by id.
std::map<std::string, Counts> nccounts() {
  GDALAllRegister();
  std::map<std::string, Counts> m;
  GDALDatasetH ds = GDALOpenEx((ncdir / "areas.geojson").c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  OGRLayerH l = GDALDatasetGetLayer(ds, 0);
  OGRFeatureH f;
  while ((f = OGR_L_GetNextFeature(l))) {
    Counts c;
    c.cases = OGR_F_GetFieldAsInteger64(f, OGR_F_GetFieldIndex(f, "cases"));
    c.pop = OGR_F_GetFieldAsDouble(f, OGR_F_GetFieldIndex(f, "population"));
    m[OGR_F_GetFieldAsString(f, OGR_F_GetFieldIndex(f, "name"))] = c;
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
  return m;
}

TEST(Scan, NcLayerEndToEnd) {
  Sandbox box;
  Outcome r = runin(
      box, scan + " " + nclayer() +
               " --id name --cases cases --population population --label label --replicates 199 --out out");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const fs::path out = box.dir / "out";
  for (const char* f :
       {"report.txt", "clusters.csv", "areas.csv", "results.gpkg", "map.png", "map.svg", "map.pdf",
        "map.html", "inputs/params.txt", "inputs/expected.txt", "inputs/coords.txt", "inputs/matrix.txt"})
    EXPECT_TRUE(fs::exists(out / f)) << f;
  EXPECT_NE(r.err.find("100 areas, 667 cases; the pruned search"), std::string::npos) << r.err;
  for (const auto& e : fs::directory_iterator(out))
    EXPECT_EQ(e.path().filename().string().find(".qorvex-scan"), std::string::npos) << e.path();

  // The report is the one qorvex writes from inputs/ alone.
  fs::create_directories(box.dir / "again");
  fs::copy(out / "inputs", box.dir / "again" / "inputs", fs::copy_options::recursive);
  Outcome q = runin(box, "cd again/inputs && " + quoted(QORVEX_BIN) + " /params.txt");
  ASSERT_EQ(q.code, 0) << q.out;
  const std::string report = readfile(out / "report.txt");
  EXPECT_EQ(undated(readfile(box.dir / "again" / "report.txt")), undated(report));
  EXPECT_EQ(readfile(box.dir / "again" / "node.txt"), readfile(out / "node.txt"));
  // The Poisson expected counts are those of qorvex-prep --expected.
  EXPECT_EQ(readfile(out / "inputs" / "expected.txt"), readfile(ncdir / "expected.txt"));

  // clusters.csv: the report's clusters in its order, with hand-computed figures.
  auto crows = readcsv(readfile(out / "clusters.csv"));
  ASSERT_GE(crows.size(), 3u);
  EXPECT_EQ(crows[0], (std::vector<std::string>{"cluster", "p_value", "p_gumbel", "mc_rank", "statistic",
                                                "n_areas", "cases", "expected", "obs_exp", "relative_risk",
                                                "max_distance_km", "area_ids", "labels"}));
  // The Gumbel fit by the method of moments to the replicate maxima of the LAMBDAFILE.
  double location = 0, scale = 0;
  {
    std::istringstream lambda(readfile(out / "lambda.txt"));
    int count = 0;
    lambda >> count;
    ASSERT_EQ(count, 200);
    std::vector<double> m(count);
    for (double& v : m) lambda >> v;
    double mean = 0, squares = 0;
    for (int i = 1; i < count; ++i) mean += m[i] / (count - 1);
    for (int i = 1; i < count; ++i) squares += (m[i] - mean) * (m[i] - mean);
    scale = std::sqrt(squares / (count - 2)) * std::sqrt(6.0) / M_PI;
    location = mean - 0.5772156649 * scale;
  }
  const auto blocks = reportclusters(report);
  ASSERT_EQ(blocks.size(), crows.size() - 1);
  const auto counts = nccounts();
  long long C = 0;
  double P = 0;
  for (const auto& [id, c] : counts) {
    C += c.cases;
    P += c.pop;
  }
  ASSERT_EQ(C, 667);
  std::map<std::string, int> clusterof;
  const auto reportlist = lines(report);
  const std::set<std::string> reportlines(reportlist.begin(), reportlist.end());
  std::vector<std::string> reportstats;  // the report prints the statistic to six digits, cluster by cluster
  const std::string statline = "  Statistic value .......: ";
  for (const std::string& l : reportlist)
    if (l.rfind(statline, 0) == 0) reportstats.push_back(l.substr(statline.size()));
  ASSERT_EQ(reportstats.size(), crows.size() - 1);
  for (std::size_t k = 1; k < crows.size(); ++k) {
    auto c = record(crows[0], crows[k]);
    EXPECT_EQ(c["cluster"], std::to_string(k));
    EXPECT_EQ(c["area_ids"], blocks[k - 1]) << "cluster " << k;
    long long cc = 0;
    double pp = 0;
    for (const std::string& id : words(c["area_ids"])) {
      cc += counts.at(id).cases;
      pp += counts.at(id).pop;
      clusterof[id] = static_cast<int>(k);
    }
    EXPECT_EQ(std::stoll(c["cases"]), cc);
    EXPECT_EQ(std::stoul(c["n_areas"]), words(c["area_ids"]).size());
    const double e = pp * C / P;  // expected count from the births, to within the 6 printed decimals
    EXPECT_NEAR(std::stod(c["expected"]), e, 1e-4);
    EXPECT_NEAR(std::stod(c["relative_risk"]), (cc / e) / ((C - cc) / (C - e)), 1e-5);
    EXPECT_NEAR(std::stod(c["obs_exp"]), cc / e, 1e-5);
    EXPECT_EQ(std::stod(c["p_value"]) * 200, std::stod(c["mc_rank"]));
    char six[64];
    std::snprintf(six, sizeof six, "%g", std::stod(c["statistic"]));
    EXPECT_EQ(six, reportstats[k - 1]) << c["statistic"];
    EXPECT_TRUE(reportlines.count("  Monte Carlo rank ......: " + c["mc_rank"] + "/200")) << c["mc_rank"];
    const double pg = std::stod(c["p_gumbel"]);
    EXPECT_NEAR(pg, 1 - std::exp(-std::exp(-(std::stod(c["statistic"]) - location) / scale)), 1e-4 * pg);
    std::snprintf(six, sizeof six, "%g", pg);
    EXPECT_TRUE(reportlines.count(std::string("  Gumbel P-value ........: ") + six)) << six;
  }
  // The most likely cluster: nine counties of the south-east, first Moore.
  auto first = record(crows[0], crows[1]);
  EXPECT_EQ(first["labels"].substr(0, 7), "Moore; ");
  EXPECT_EQ(first["cases"], "96");

  // areas.csv: every area once, in layer order, with its cluster.
  auto arows = readcsv(readfile(out / "areas.csv"));
  ASSERT_EQ(arows.size(), 101u);
  EXPECT_EQ(arows[0], (std::vector<std::string>{"id", "label", "cases", "expected", "obs_exp", "cluster",
                                                "p_value", "excluded", "cluster_relative_risk"}));
  EXPECT_EQ(arows[1][0], "37009");
  EXPECT_EQ(arows[1][1], "Ashe");
  for (std::size_t k = 1; k < arows.size(); ++k) {
    auto a = record(arows[0], arows[k]);
    auto it = clusterof.find(a["id"]);
    EXPECT_EQ(a["cluster"], it == clusterof.end() ? "" : std::to_string(it->second)) << a["id"];
    EXPECT_EQ(std::stoll(a["cases"]), counts.at(a["id"]).cases);
    EXPECT_EQ(a["excluded"], "0");
  }

  // The GeoPackage holds the same through GDAL: areas with their polygons,
  // clusters dissolved into one polygon each, of the members' total area.
  GDALDatasetH ds = GDALOpenEx((out / "results.gpkg").c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  ASSERT_NE(ds, nullptr);
  OGRLayerH al = GDALDatasetGetLayerByName(ds, "areas");
  OGRLayerH cl = GDALDatasetGetLayerByName(ds, "clusters");
  ASSERT_NE(al, nullptr);
  ASSERT_NE(cl, nullptr);
  EXPECT_EQ(OGR_L_GetFeatureCount(al, TRUE), 100);
  EXPECT_EQ(OGR_L_GetFeatureCount(cl, TRUE), static_cast<GIntBig>(crows.size() - 1));
  std::map<int, double> memberarea;
  OGRFeatureH f;
  while ((f = OGR_L_GetNextFeature(al))) {
    const std::string id = OGR_F_GetFieldAsString(f, OGR_F_GetFieldIndex(f, "id"));
    const int ci = OGR_F_GetFieldIndex(f, "cluster");
    const int k = OGR_F_IsFieldSetAndNotNull(f, ci) ? OGR_F_GetFieldAsInteger(f, ci) : 0;
    auto it = clusterof.find(id);
    EXPECT_EQ(k, it == clusterof.end() ? 0 : it->second) << id;
    EXPECT_EQ(OGR_F_GetFieldAsInteger64(f, OGR_F_GetFieldIndex(f, "cases")), counts.at(id).cases);
    if (k) memberarea[k] += OGR_G_Area(OGR_F_GetGeometryRef(f));
    OGR_F_Destroy(f);
  }
  while ((f = OGR_L_GetNextFeature(cl))) {
    const int k = OGR_F_GetFieldAsInteger(f, OGR_F_GetFieldIndex(f, "cluster"));
    auto c = record(crows[0], crows[k]);
    EXPECT_EQ(std::string(OGR_F_GetFieldAsString(f, OGR_F_GetFieldIndex(f, "area_ids"))), c["area_ids"]);
    EXPECT_NEAR(OGR_F_GetFieldAsDouble(f, OGR_F_GetFieldIndex(f, "relative_risk")),
                std::stod(c["relative_risk"]), 1e-6);
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    EXPECT_EQ(wkbFlatten(OGR_G_GetGeometryType(g)), wkbMultiPolygon);
    EXPECT_NEAR(OGR_G_Area(g), memberarea[k], 1e-6 * memberarea[k]) << "cluster " << k;
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
}

// Boundaries with real-valued ids and names with blanks, counts in a CSV
// table: the same result as with the counts in the layer.
TEST(Scan, TableJoinedById) {
  Sandbox box;
  std::vector<std::string> withcounts, bare;
  std::string table = "code,births,deaths\n";
  const int cases[9] = {1, 0, 2, 9, 8, 1, 0, 1, 2};
  for (int k = 0; k < 9; ++k) {
    const std::string id = std::to_string(k + 1) + ".0";
    const std::string name = "\"Area number " + std::to_string(k + 1) + "\"";
    const std::string geo = square(10 + k % 3, 50 + k / 3);
    bare.push_back(feature("\"code\":" + id + ",\"name\":" + name, geo));
    withcounts.push_back(feature("\"code\":" + id + ",\"name\":" + name + ",\"deaths\":" +
                                     std::to_string(cases[k]) + ",\"births\":" + std::to_string(100 + 10 * k),
                                 geo));
  }
  for (int k = 8; k >= 0; --k)  // another order than the layer's
    table +=
        std::to_string(k + 1) + "," + std::to_string(100 + 10 * k) + "," + std::to_string(cases[k]) + "\n";
  table += "77,100,3\n";
  fs::create_directories(box.dir / "a");
  fs::create_directories(box.dir / "b");
  box.put("a/layer.geojson", collection(withcounts));
  box.put("b/layer.geojson", collection(bare));
  box.put("b/counts.csv", table);
  const std::string common =
      " --id code --cases deaths --population births --label name --model binomial --replicates 99";
  Outcome a = runin(box, "cd a && " + scan + " layer.geojson" + common + " --out .");
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_NE(a.err.find("--max-areas is 4, half of the 9 areas"), std::string::npos) << a.err;
  Outcome b = runin(box, "cd b && " + scan + " layer.geojson --table counts.csv" + common + " --out .");
  ASSERT_EQ(b.code, 0) << b.err;
  EXPECT_NE(b.err.find("warning: 1 row with an id that is not in the layer layer.geojson (left out)\n"
                       "  counts.csv row 11, id 77\n"),
            std::string::npos)
      << b.err;
  EXPECT_EQ(readfile(box.dir / "a" / "areas.csv"), readfile(box.dir / "b" / "areas.csv"));
  EXPECT_EQ(readfile(box.dir / "a" / "clusters.csv"), readfile(box.dir / "b" / "clusters.csv"));
  EXPECT_EQ(undated(readfile(box.dir / "a" / "report.txt")), undated(readfile(box.dir / "b" / "report.txt")));
  auto rows = readcsv(readfile(box.dir / "b" / "areas.csv"));
  EXPECT_EQ(rows[1][0], "1");
  EXPECT_EQ(rows[1][1], "Area number 1");
  EXPECT_EQ(rows[0][3], "population");
  EXPECT_NE(readfile(box.dir / "b" / "inputs" / "cases.txt").find("4 9 130\n"), std::string::npos);
}

std::string sq(int k) { return square(k % 5, 40 + k / 5); }

// Every check of the data, counted over all rows, each row named by file,
// row, id and value.
TEST(Scan, ChecksEveryRowBeforeRunning) {
  Sandbox box;
  const std::vector<std::string> rows = {
      "\"name\":\"A\",\"cases\":2.5,\"pop\":100",   // 1 not an integer
      "\"name\":\"B\",\"cases\":-1,\"pop\":100",    // 2 negative
      "\"name\":\"C\",\"cases\":3,\"pop\":null",    // 3 no population
      "\"name\":\"D\",\"cases\":3,\"pop\":-5",      // 4 negative population
      "\"name\":\"E\",\"cases\":150,\"pop\":100",   // 5 above the population
      "\"name\":\"F\",\"cases\":4,\"pop\":0",       // 6 cases without population
      "\"name\":\"A\",\"cases\":1,\"pop\":100",     // 7 duplicate of row 1
      "\"name\":\"G H\",\"cases\":1,\"pop\":100",   // 8 blank in the id
      "\"name\":\"J\",\"cases\":0.25,\"pop\":100",  // 9 not an integer
      "\"name\":\"K\",\"cases\":1,\"pop\":100"};    // 10 fine
  std::vector<std::string> fs;
  for (std::size_t k = 0; k < rows.size(); ++k) fs.push_back(feature(rows[k], sq(static_cast<int>(k))));
  box.put("bad.geojson", collection(fs));
  const std::string base = scan + " bad.geojson --id name --cases cases --population pop --out out";

  struct Expect {
    std::string args;
    int code;
    std::vector<std::string> present, absent;
  };
  const std::vector<Expect> table = {
      {"",
       4,
       {"error: 2 rows with a case count that is not an integer (--round rounds them)\n"
        "  bad.geojson row 1, id A: 2.5\n  bad.geojson row 9, id J: 0.25\n",
        "error: 1 row with a negative case count\n  bad.geojson row 2, id B: -1\n",
        "error: 1 row with no population\n  bad.geojson row 3, id C\n",
        "error: 1 row with a negative population\n  bad.geojson row 4, id D: -5\n",
        "warning: 1 row with cases but a population of 0: the area is left out of the scan, yet its cases "
        "still "
        "count in the total\n  bad.geojson row 6, id F: 4 cases\n",
        "error: 1 row with an id that another row has\n  bad.geojson row 7, id A: also row 1\n",
        "error: 1 row with an id that contains white space (names go in --label)\n  bad.geojson row 8, id "
        "\"G H\"\n",
        "the input cannot be used",
        "warning: 1 row with more cases than population (the Poisson model scans it all the same: check the "
        "data)\n  bad.geojson row 5, id E: 150 cases, population 100\n"},
       {"error: 1 row with more cases than population"}},
      {"--model binomial",
       4,
       {"error: 1 row with more cases than population (binomial model)\n"
        "  bad.geojson row 5, id E: 150 cases, population 100\n"},
       {}},
      {"--round", 4, {"error: 1 row with a negative case count"}, {"not an integer"}},
  };
  for (const Expect& e : table) {
    Outcome r = runin(box, base + " " + e.args);
    EXPECT_EQ(r.code, e.code) << e.args << "\n" << r.err;
    for (const std::string& s : e.present)
      EXPECT_NE(r.err.find(s), std::string::npos) << e.args << ": " << s << "\n" << r.err;
    for (const std::string& s : e.absent) EXPECT_EQ(r.err.find(s), std::string::npos) << e.args << ": " << s;
    EXPECT_FALSE(fs::exists(box.dir / "out" / "report.txt"));
  }

  // Twelve bad rows: all counted, the first ten listed.
  std::vector<std::string> many;
  for (int k = 0; k < 12; ++k)
    many.push_back(
        feature("\"name\":\"M" + std::to_string(k) + "\",\"cases\":\"x" + std::to_string(k) + "\",\"pop\":10",
                sq(k)));
  box.put("many.geojson", collection(many));
  Outcome r = runin(box, scan + " many.geojson --id name --cases cases --population pop --out out");
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("error: 12 rows with a case count that is not a number\n"
                       "  many.geojson row 1, id M0: \"x0\"\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  many.geojson row 10, id M9: \"x9\"\n  ... and 2 more\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("id M10"), std::string::npos);
}

// Islands, --link-islands, coordinates that cannot be degrees, a table row
// missing for an area.
TEST(Scan, NeighboursCoordinatesAndJoinChecks) {
  Sandbox box;
  // A 2 x 2 block and one square 2 degrees east of it.
  std::vector<std::string> fs;
  const int cases[5] = {1, 2, 3, 4, 5};
  for (int k = 0; k < 5; ++k) {
    const std::string geo = k < 4 ? square(k % 2, 40 + k / 2) : square(4, 40);
    fs.push_back(feature(
        "\"name\":\"I" + std::to_string(k) + "\",\"cases\":" + std::to_string(cases[k]) + ",\"pop\":100",
        geo));
  }
  box.put("islands.geojson", collection(fs));
  const std::string base = scan + " islands.geojson --id name --cases cases --population pop --replicates 9";
  Outcome r = runin(box, base + " --out plain");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(
      r.err.find(
          "warning: 1 row with no neighbour (--link-islands links each to its nearest area; --snap joins "
          "areas that lie close)\n  islands.geojson row 5, id I4\n"),
      std::string::npos)
      << r.err;
  r = runin(box, base + " --link-islands --out linked");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: 1 row with no neighbour, linked to its nearest area (--link-islands)\n"
                       "  islands.geojson row 5, id I4: to I3, "),
            std::string::npos)
      << r.err;
  // I3 lies nearer than I1: the same two degrees of longitude are shorter a degree further north.
  EXPECT_EQ(lines(readfile(box.dir / "linked" / "inputs" / "matrix.txt"))[4], "I4 0 0 0 1 0");
  EXPECT_EQ(lines(readfile(box.dir / "linked" / "inputs" / "matrix.txt"))[3], "I3 1 1 1 0 1");

  // No reference system and coordinates far outside degrees: listed, with --planar as the way out.
  std::string metres = "{\"type\":\"FeatureCollection\",\"crs\":null,\"features\":[";
  std::vector<std::string> mf;
  for (int k = 0; k < 4; ++k)
    mf.push_back(
        feature("\"name\":\"P" + std::to_string(k) + "\",\"cases\":" + std::to_string(k + 1) + ",\"pop\":100",
                square(500000 + 1000 * (k % 2), 5000000 + 1000 * (k / 2), 1000)));
  box.put("metres.geojson", collection(mf));
  r = runin(box, scan + " metres.geojson --id name --cases cases --population pop --replicates 9 --out m");
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_NE(r.err.find("error: 4 rows with coordinates outside the latitude/longitude range"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  metres.geojson row 1, id P0: x 500000..501000, y 5e+06..5.001e+06\n"),
            std::string::npos)
      << r.err;
  r = runin(
      box, scan + " metres.geojson --id name --cases cases --population pop --replicates 9 --planar --out m");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(readfile(box.dir / "m" / "inputs" / "params.txt").find("CARTESIAN=1\n"), std::string::npos);
  EXPECT_EQ(lines(readfile(box.dir / "m" / "inputs" / "coords.txt"))[0], "P0 5000500.000000 500500.000000");

  // An area of the layer without a row in the table.
  box.put("t.csv", "name,cases,pop\nI0,1,100\nI1,2,100\nI2,3,100\nI3,4,100\n");
  r = runin(box, base + " --table t.csv --out t");
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(
      r.err.find(
          "error: 1 row with an area that has no row in the table t.csv\n  islands.geojson row 5, id I4\n"),
      std::string::npos)
      << r.err;
}

TEST(Scan, RoundReportsTheChangeOfTheTotal) {
  Sandbox box;
  std::vector<std::string> fs;
  const char* cases[6] = {"1.4", "2", "0.5", "3.6", "1", "2"};
  for (int k = 0; k < 6; ++k)
    fs.push_back(
        feature("\"name\":\"R" + std::to_string(k) + "\",\"cases\":" + cases[k] + ",\"pop\":100", sq(k)));
  box.put("r.geojson", collection(fs));
  Outcome r = runin(
      box, scan + " r.geojson --id name --cases cases --population pop --replicates 9 --round --out out");
  ASSERT_EQ(r.code, 0) << r.err;
  // 1.4 -> 1, 0.5 -> 1 (half away from zero), 3.6 -> 4: 10.5 becomes 11.
  EXPECT_NE(r.err.find("--round: 3 case counts rounded; the total changes from 10.5 to 11\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readfile(box.dir / "out" / "inputs" / "expected.txt"),
            "R0 1 1.833333\nR1 2 1.833333\nR2 1 1.833333\nR3 4 1.833333\nR4 1 1.833333\nR5 2 1.833333\n");
}

// A 3 x 3 block of squares with counts, for runs whose result is not the point.
std::string block9() {
  std::vector<std::string> fs;
  const int cases[9] = {1, 0, 2, 9, 8, 1, 0, 1, 2};
  for (int k = 0; k < 9; ++k)
    fs.push_back(feature("\"name\":\"Q" + std::to_string(k) + "\",\"cases\":" + std::to_string(cases[k]) +
                             ",\"pop\":" + std::to_string(100 + 10 * k),
                         square(10 + k % 3, 50 + k / 3)));
  return collection(fs);
}

TEST(Scan, OptionsReachTheParameterFile) {
  Sandbox box;
  box.put("q.geojson", block9());
  const std::string base =
      scan + " q.geojson --id name --cases cases --population pop --replicates 9 --out out ";
  struct Case {
    std::string args;
    std::vector<std::string> params;  // lines of inputs/params.txt
  };
  const std::vector<Case> cases = {
      {"",
       {"CASE=expected.txt", "MODEL=POISSON", "SCANMETHOD=FLEXIBLE", "STATTYPE=0", "SIMCOUNT=9",
        "RANSEED=5489", "CLUSTERSIZE=4", "CARTESIAN=0", "RESULTS=../report.txt"}},
      {"--restricted", {"STATTYPE=1", "RALPHA=0.2"}},
      {"--restricted 0.05 --window circular", {"STATTYPE=1", "RALPHA=0.05", "SCANMETHOD=CIRCULAR"}},
      {"--model binomial --seed 77 --threads 1 --max-areas 3",
       {"CASE=cases.txt", "MODEL=BINOMIAL", "RANSEED=77", "THREADS=1", "CLUSTERSIZE=3"}},
      {"--max-areas 9", {"CLUSTERSIZE=4"}},
      {"--planar", {"CARTESIAN=1"}},
      {"--tail low", {"TAIL=LOW", "GUMBEL=1"}},
      {"--tail both --restricted", {"TAIL=BOTH", "STATTYPE=1"}},
      {"--max-population 0.25", {"MAXPOPSHARE=0.25", "CLUSTERSIZE=4"}},
  };
  for (const Case& c : cases) {
    Outcome r = runin(box, base + c.args);
    ASSERT_EQ(r.code, 0) << c.args << "\n" << r.err;
    const auto got = lines(readfile(box.dir / "out" / "inputs" / "params.txt"));
    const std::set<std::string> have(got.begin(), got.end());
    for (const std::string& l : c.params) EXPECT_TRUE(have.count(l)) << c.args << ": " << l;
  }
  EXPECT_NE(runin(box, base + "--max-areas 9").err.find("--max-areas 9 lowered to 4, half of the 9 areas"),
            std::string::npos);

  fs::create_directories(box.dir / "out2" / "inputs");
  box.put("out2/inputs/t.csv", "name,cases,pop\n");
  box.put("areas.csv", "name,cases,pop\n");
  struct Refused {
    std::string cmd;
    int code;
    std::string message;
  };
  const std::vector<Refused> refused = {
      {scan + " q.geojson --id name --cases cases --out o", 1, "--population or --expected is required"},
      {scan + " q.geojson --id name --cases cases --population pop --expected pop --out o", 1, "excludes"},
      {scan + " q.geojson --id name --cases cases --expected pop --model binomial --out o", 1,
       "the binomial model needs --population"},
      {base + "--restricted 1.5", 1, "--restricted takes an ALPHA between 0 and 1, not \"1.5\""},
      {base + "--window square", 1, "--window"},
      {base + "--tail lower", 1, "--tail"},
      {base + "--max-population 0.6", 1,
       "--max-population takes a SHARE above 0 and at most 0.5, not \"0.6\""},
      {base + "--max-population 0", 1, "--max-population takes a SHARE above 0 and at most 0.5, not \"0\""},
      {base + "--max-population 10%", 1,
       "--max-population takes a SHARE above 0 and at most 0.5, not \"10%\""},
      {scan + " q.geojson --id nom --cases cases --population pop --out o", 3,
       "q.geojson has no id field \"nom\" (fields: name, cases, pop)"},
      // Outputs never replace an input.
      {scan + " q.geojson --id name --cases cases --population pop --table areas.csv --out .", 8,
       "areas.csv would be replaced by the output"},
      {scan + " q.geojson --id name --cases cases --population pop --table out2/inputs/t.csv --out out2", 8,
       "out2/inputs/t.csv lies in "},
  };
  for (const Refused& c : refused) {
    Outcome r = runin(box, c.cmd);
    EXPECT_EQ(r.code, c.code) << c.cmd;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.cmd << "\n" << r.err;
  }
  EXPECT_EQ(readfile(box.dir / "areas.csv"), "name,cases,pop\n");
}

// A scan for low rates: every cluster has fewer cases than expected, the
// record says what was scanned, and the map draws the clusters in blues.
TEST(Scan, LowRatesAreScannedRecordedAndDrawnInBlue) {
  Sandbox box;
  Outcome r = runin(box, scan + " " + nclayer() +
                             " --id name --cases cases --population population --replicates 99 --tail low "
                             "--max-areas 8 --out out");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const fs::path out = box.dir / "out";
  auto crows = readcsv(readfile(out / "clusters.csv"));
  ASSERT_GE(crows.size(), 3u);
  for (std::size_t k = 1; k < crows.size(); ++k) {
    auto c = record(crows[0], crows[k]);
    EXPECT_LT(std::stod(c["obs_exp"]), 1.0) << k;
    EXPECT_LT(std::stod(c["relative_risk"]), 1.0) << k;
    EXPECT_GT(std::stod(c["statistic"]), 0.0) << k;
  }
  EXPECT_NE(readfile(out / "report.txt").find("low rates using the Poisson model."), std::string::npos);
  EXPECT_NE(readfile(out / "run.json").find("\"tail\":\"low\""), std::string::npos);
  EXPECT_NE(readfile(out / "summary.txt").find("\nrates:           low\n"), std::string::npos)
      << readfile(out / "summary.txt");
  const std::string html = readfile(out / "map.html");
  // The first low-rate cluster takes the darkest blue; no red is used.
  EXPECT_NE(html.find("background:#08306b"), std::string::npos);
  EXPECT_EQ(html.find("background:#d7191c"), std::string::npos);
  EXPECT_NE(html.find("Blue clusters have low rates"), std::string::npos);
  EXPECT_NE(html.find("Gumbel p-value</th>"), std::string::npos);
}

// --power: a 6 x 6 block of squares with a relative risk of 4 on four of
// them; power.csv has one row, the console a one-line answer that summary.txt
// repeats, run.json records the field and the sets; a relative risk that is
// not a number is refused with the row that holds it.
TEST(Scan, PowerOfAPlantedCluster) {
  Sandbox box;
  std::vector<std::string> fs;
  for (int k = 0; k < 36; ++k) {
    const bool planted = k == 14 || k == 15 || k == 20 || k == 21;
    fs.push_back(feature("\"name\":\"S" + std::to_string(k) + "\",\"cases\":10,\"pop\":1000,\"rr\":" +
                             (planted ? "4" : "1") + ",\"bad\":" + (k == 7 ? "\"x\"" : "1"),
                         square(10 + k % 6, 50 + k / 6)));
  }
  box.put("s.geojson", collection(fs));
  const std::string base = scan + " s.geojson --id name --cases cases --population pop --replicates 99 ";
  Outcome r = runin(box, base + "--power rr --power-sets 20 --out out");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("qorvex-scan: power 1 at 0.05"), std::string::npos) << r.out;
  auto rows = readcsv(readfile(box.dir / "out" / "power.csv"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"power_0.05", "power_0.01", "sensitivity", "ppv", "power_0.05_se",
                                      "power_0.01_se", "sensitivity_se", "ppv_se", "sets"}));
  auto p = record(rows[0], rows[1]);
  EXPECT_EQ(p["power_0.05"], "1");
  EXPECT_EQ(p["power_0.05_se"], "0");
  EXPECT_EQ(p["sets"], "20");
  EXPECT_GT(std::stod(p["sensitivity"]), 0.8);
  EXPECT_LE(std::stod(p["sensitivity"]), 1.0);
  EXPECT_GT(std::stod(p["ppv"]), 0.5);
  const std::string summary = readfile(box.dir / "out" / "summary.txt");
  const std::size_t said = r.out.find("qorvex-scan: power ");
  ASSERT_NE(said, std::string::npos);
  const std::string answer = r.out.substr(said + 13, r.out.find("; wrote power.csv", said) - said - 13);
  EXPECT_NE(summary.find("\nPower: " + answer + " (power.csv)\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("power:" + std::string(11, ' ') + "20 data sets under the relative risks of rr\n"),
            std::string::npos)
      << summary;
  CPLJSONDocument doc;
  ASSERT_TRUE(doc.Load((box.dir / "out" / "run.json").string()));
  EXPECT_EQ(doc.GetRoot().GetString("settings/power/field"), "rr");
  EXPECT_EQ(doc.GetRoot().GetInteger("settings/power/sets"), 20);

  Outcome bad = runin(box, base + "--power bad --out out2");
  EXPECT_EQ(bad.code, 4) << bad.err;
  EXPECT_NE(bad.err.find("a relative risk that is not a number of 0 or more"), std::string::npos) << bad.err;
  EXPECT_NE(runin(box, base + "--power-sets 5 --out out3").err.find("--power-sets requires --power"),
            std::string::npos);
}

// qorvex with POWERFILE and POWERSETS on the inputs qorvex-scan writes gives
// the figures of qorvex-scan's --power (the same seed, the same engine call),
// in a report that is qorvex-scan's own plus the power section.
TEST(Scan, PowerAgreesWithQorvexOnTheWrittenInputs) {
  Sandbox box;
  std::vector<std::string> features;
  std::string risks;
  for (int k = 0; k < 36; ++k) {
    const std::string rr = k == 8 || k == 9 || k == 14 || k == 20 ? "2.5" : "1";
    features.push_back(feature("\"name\":\"S" + std::to_string(k) +
                                   "\",\"cases\":" + std::to_string(5 + k % 7) + ",\"pop\":1000,\"rr\":" + rr,
                               square(10 + k % 6, 50 + k / 6)));
    if (rr != "1") risks += "S" + std::to_string(k) + " " + rr + "\n";
  }
  box.put("s.geojson", collection(features));
  Outcome r = runin(box, scan +
                             " s.geojson --id name --cases cases --population pop --replicates 99 --seed 77 "
                             "--power rr --power-sets 30 --out out");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto rows = readcsv(readfile(box.dir / "out" / "power.csv"));
  ASSERT_EQ(rows.size(), 2u);
  auto p = record(rows[0], rows[1]);

  // The inputs name their outputs one folder up, as in DIR.
  const fs::path again = box.dir / "again";
  fs::create_directories(again);
  fs::copy(box.dir / "out" / "inputs", again / "inputs", fs::copy_options::recursive);
  qvdriver::writefile(again / "inputs" / "rr.txt", risks);
  qvdriver::writefile(again / "inputs" / "params.txt",
                      readfile(again / "inputs" / "params.txt") + "POWERFILE=rr.txt\nPOWERSETS=30\n");
  Outcome q = runin(box, "cd again/inputs && " + quoted(QORVEX_BIN) + " /params.txt");
  ASSERT_EQ(q.code, 0) << q.out;
  const std::string report = undated(readfile(again / "report.txt"));

  // The report's figures are power.csv's, printed as the report prints numbers.
  auto lg = [](const std::string& csv) {
    char b[64];
    std::snprintf(b, sizeof b, "%lg", std::stod(csv));
    return std::string(b);
  };
  auto line = [&](const std::string& label, const std::string& value, const std::string& se) {
    return label + ": " + lg(p[value]) + " (standard error " + lg(p[se]) + ")\n";
  };
  const std::string section = std::string(56, '-') + "\n\nPOWER EVALUATION\n\n" +
                              "Relative risk file ...........: rr.txt\n" +
                              "Alternative data sets ........: 30\n" +
                              line("Power at level 0.01 ..........", "power_0.01", "power_0.01_se") +
                              line("Power at level 0.05 ..........", "power_0.05", "power_0.05_se") +
                              line("Mean sensitivity .............", "sensitivity", "sensitivity_se") +
                              line("Mean positive predictive value", "ppv", "ppv_se") + "\n";
  const std::size_t at = report.find(section);
  ASSERT_NE(at, std::string::npos) << report << "\n" << section;
  EXPECT_EQ(report.substr(0, at) + report.substr(at + section.size()),
            undated(readfile(box.dir / "out" / "report.txt")));
  // Neither all 0 nor all 1: the figures tell the two doors apart if they differ.
  EXPECT_GT(std::stod(p["power_0.05"]), 0.0);
  EXPECT_LT(std::stod(p["power_0.01"]), 1.0);
}

// A layer in a local (engineering) reference system is planar in its own units.
TEST(Scan, LocalReferenceSystemIsPlanar) {
  Sandbox box;
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRSetLocalCS(srs, "site grid");
  OSRSetLinearUnits(srs, "metre", 1.0);
  std::vector<LayerFeature> plots;
  for (int k = 0; k < 4; ++k)  // four plots in a row, 1000 m wide
    plots.push_back(
        {{"p" + std::to_string(k), std::to_string(k), "50"}, rectangle(1000 * k, 0, 1000 * k + 1000, 400)});
  const bool written = writepolygons(box.dir / "site.gpkg", "GPKG", "plots", srs,
                                     {{"name", true}, {"cases", false}, {"pop", false}}, plots);
  OSRDestroySpatialReference(srs);
  ASSERT_TRUE(written);
  Outcome r =
      runin(box, scan + " site.gpkg --id name --cases cases --population pop --replicates 9 --out out");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readfile(box.dir / "out" / "inputs" / "coords.txt"),
            "p0 200.000000 500.000000\np1 200.000000 1500.000000\np2 200.000000 2500.000000\np3 200.000000 "
            "3500.000000\n");
  EXPECT_NE(readfile(box.dir / "out" / "inputs" / "params.txt").find("CARTESIAN=1\n"), std::string::npos);
  EXPECT_EQ(readcsv(readfile(box.dir / "out" / "clusters.csv"))[0][10], "max_distance");
}

// The time guard measures the scan's first seconds: a full search of years
// is stopped and refused with its advice (DIR, which the run made, goes
// too); a run estimated within the limit runs. The advice itself: guard()
// in test_scan_estimate.cpp.
TEST(Scan, LongScanStopsUnlessAsked) {
  Sandbox box;
  const std::string layer = " " + nclayer() + " --id name --cases cases --population population";
  Outcome r =
      runin(box, "QORVEX_SEARCH=full QORVEX_SCAN_SAMPLE=0.5 " + scan + layer + " --max-areas 50 --out out");
  EXPECT_EQ(r.code, 9) << r.err;
  EXPECT_NE(r.err.find("): use --restricted, or a smaller --max-areas (now 50), or fewer --replicates (now "
                       "999), or run it anyway with --yes"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("estimated time"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(box.dir / "out"));
  // Work that shows only after many times the sample (the pruned search
  // draws every replicate before it reports the first searched) is still
  // estimated; the replicates then come one by one for seconds.
  r = runin(box, "QORVEX_SCAN_SAMPLE=0.001 " + scan + layer +
                     " --max-areas 13 --replicates 29999 --threads 2 --out late");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("estimated time"), std::string::npos) << r.err;
  // The pruned search, which the engine chooses here, is timed as it runs.
  r = runin(box, "QORVEX_SCAN_SAMPLE=0 " + scan + layer + " --max-areas 30 --replicates 99 --out out");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("the pruned search"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(box.dir / "out" / "report.txt"));
}

// The estimate watches the run itself: the outputs of a run estimated at
// once are byte for byte those of a run never estimated (the report but for
// its dates), for a scan of centres and for the pruned search.
TEST(Scan, TheEstimateChangesNoOutput) {
  Sandbox box;
  const std::string layer = " " + nclayer() + " --id name --cases cases --population population";
  for (const std::string extra : {" --max-areas 10", " --max-areas 20", " --restricted --max-areas 12"}) {
    Outcome a = runin(box, "QORVEX_SCAN_SAMPLE=0 " + scan + layer + extra + " --out a");
    Outcome b = runin(box, "QORVEX_SCAN_SAMPLE=100000 " + scan + layer + extra + " --out b");
    ASSERT_EQ(a.code, 0) << a.err;
    ASSERT_EQ(b.code, 0) << b.err;
    EXPECT_NE(a.err.find("estimated time"), std::string::npos) << extra << a.err;
    EXPECT_EQ(b.err.find("estimated time"), std::string::npos) << extra << b.err;
    for (const char* f : {"clusters.csv", "areas.csv", "inputs/params.txt", "inputs/expected.txt"})
      EXPECT_EQ(readfile(box.dir / "a" / f), readfile(box.dir / "b" / f)) << extra << " " << f;
    EXPECT_EQ(undated(readfile(box.dir / "a" / "report.txt")),
              undated(readfile(box.dir / "b" / "report.txt")))
        << extra;
  }
}

// Every file under `dir` with its bytes; no staging folder may be among them.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".qorvex-scan"), std::string::npos) << e.path();
    if (e.is_regular_file()) files[e.path().string()] = readfile(e.path());
  }
  return files;
}

// Stopped by a signal, before the scan (the load step, where the staging
// folder goes at once) and during it (where the scan stops before its next
// centre and the command unwinds): the earlier outputs stay byte for byte,
// the staging folder goes, the status is that of the signal.
TEST(Scan, InterruptedRunLeavesTheEarlierOutputs) {
  Sandbox box;
  const std::string args = " " + nclayer() + " --id name --cases cases --population population --out out";
  Outcome r = runin(box, scan + args + " --replicates 99");
  ASSERT_EQ(r.code, 0) << r.err;
  const auto before = snapshot(box.dir / "out");
  ASSERT_GT(before.size(), 10u);

  struct Stop {
    std::string signal, replicates, waitfor;  // waitfor: the command that says the moment has come
    int status;
  };
  const std::vector<Stop> table = {
      // 99999 replicates take seconds to generate: the signal comes during the load step.
      {"INT", "99999", "ls -d out/.qorvex-scan-* >/dev/null 2>&1", 130},
      // The first pass has begun: the signal comes during the scan, which
      // takes seconds even with the pruned search.
      {"INT", "99999", "grep -q 'pass 1,' err.txt", 130},
      {"TERM", "99999", "grep -q 'pass 1,' err.txt", 143},
  };
  for (const Stop& s : table) {
    // Job control on, so that the background job takes SIGINT as a terminal would give it.
    box.put("stop.sh", "set -m\n" + scan + args + " --replicates " + s.replicates +
                           " --yes 2>err.txt &\npid=$!\n" + "for i in $(seq 400); do " + s.waitfor +
                           " && break; sleep 0.05; done\n"
                           "sleep 0.3\nkill -" +
                           s.signal + " $pid\nwait $pid\necho status=$?\ncat err.txt >&2\n");
    r = runin(box, "bash stop.sh");
    const std::string what = s.signal + " " + s.waitfor;
    EXPECT_NE(r.out.find("status=" + std::to_string(s.status)), std::string::npos) << what << "\n"
                                                                                   << r.out << r.err;
    EXPECT_NE(r.err.find("stopped; the earlier outputs are left as they were"), std::string::npos)
        << what << r.err;
    EXPECT_EQ(before, snapshot(box.dir / "out")) << what;
  }
}

// A failure inside the engine (here its replicate table does not fit under an
// address-space limit) ends with code 10 and the engine's own message and
// code; the earlier outputs stay.
TEST(Scan, EngineFailureLeavesTheEarlierOutputs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory lies beyond any address-space limit";
#endif
  Sandbox box;
  const std::string args = " " + nclayer() + " --id name --cases cases --population population --out out";
  Outcome r = runin(box, scan + args + " --replicates 99");
  ASSERT_EQ(r.code, 0) << r.err;
  const auto before = snapshot(box.dir / "out");
  r = runin(box, "ulimit -v 400000 && " + scan + args + " --replicates 999999 --yes");
  EXPECT_EQ(r.code, 10) << r.err;
  EXPECT_NE(
      r.err.find(
          "qorvex-scan: the scan failed (engine code 1): ErrMemory -- cases; no outputs were changed\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(before, snapshot(box.dir / "out"));
}

// DIR holds only what qorvex-scan replaces: a user's own inputs/ folder, a
// folder named like an output, or output names beside no earlier run are
// refused before the scan, naming the path; nothing in DIR changes. A folder
// that an earlier version wrote (inputs/ without the mark) is its own.
TEST(Scan, DirHoldsOnlyWhatItWrote) {
  const std::string args =
      " " + nclayer() + " --id name --cases cases --population population --replicates 9";
  struct Case {
    std::string setup, message;  // shell commands in DIR; "" for a run that succeeds
  };
  const std::vector<Case> table = {
      {"mkdir inputs && echo mine >inputs/notes.txt", "out/inputs was not written by qorvex-scan"},
      {"echo mine >report.txt", "out/report.txt exists, but"},
      {"mkdir map.png", "out/map.png is a folder, not a file that qorvex-scan writes"},
      {"ln -s elsewhere clusters.csv", "out/clusters.csv is a symbolic link"},
      {"RUN && rm inputs/.written-by-qorvex-scan", ""},
      {"RUN && mkdir map.svg.d && touch inputs/extra.txt && rm inputs/.written-by-qorvex-scan",
       "out/inputs was not written by qorvex-scan"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.setup);
    Sandbox box;
    fs::create_directory(box.dir / "out");
    std::string setup = c.setup;
    if (setup.rfind("RUN", 0) == 0) setup.replace(0, 3, scan + args + " --out . >/dev/null 2>&1");
    ASSERT_EQ(runin(box, "cd out && " + setup).code, 0);
    const auto before = snapshot(box.dir / "out");
    const Outcome r = runin(box, scan + args + " --seed 2 --out out");
    if (c.message.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_NE(before, snapshot(box.dir / "out"));
      EXPECT_TRUE(fs::exists(box.dir / "out" / "inputs" / ".written-by-qorvex-scan"));
      continue;
    }
    EXPECT_EQ(r.code, 8) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("pass 1"), std::string::npos) << "refused only after the scan:\n" << r.err;
    EXPECT_EQ(before, snapshot(box.dir / "out"));
  }
}

// A commit that cannot be made (a file mounted over map.png) is found before
// the first rename: DIR stays exactly as it was, inputs/ included.
TEST(Scan, ACommitThatCannotBeMadeLeavesDirAsItWas) {
  Sandbox box;
  const std::string args =
      " " + nclayer() + " --id name --cases cases --population population --replicates 9";
  ASSERT_EQ(runin(box, scan + args + " --out out").code, 0);
  const fs::path png = box.dir / "out" / "map.png";
  fs::copy_file(png, box.dir / "map-copy.png");
  if (mount((box.dir / "map-copy.png").c_str(), png.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mounts here";
  const auto before = snapshot(box.dir / "out");
  const Outcome r = runin(box, scan + args + " --seed 2 --out out");
  umount(png.c_str());
  EXPECT_EQ(r.code, 8) << r.err;
  EXPECT_NE(r.err.find("cannot replace " + png.string()), std::string::npos) << r.err;
  EXPECT_EQ(before, snapshot(box.dir / "out"));
}

// SIGINT once the commit into DIR has begun (its renames slowed down by
// strace) no longer stops the run: it completes with status 0 and DIR holds
// the new run's outputs.
TEST(Scan, ASignalDuringTheCommitEndsACompletedRun) {
  if (std::system("strace -qq -o /dev/null -e inject=rename:delay_enter=1 true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot delay system calls here";
  Sandbox box;
  const std::string args =
      " " + nclayer() + " --id name --cases cases --population population --replicates 9";
  ASSERT_EQ(runin(box, scan + args + " --out out").code, 0);
  ASSERT_EQ(runin(box, scan + args + " --seed 2 --out fresh").code, 0);
  // LeakSanitizer cannot work under a tracer: the sanitizer builds run without it here.
  box.put("commit.sh",
          "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"\n"
          "strace -f -qq -o /dev/null -e trace=rename,renameat,renameat2 "
          "-e inject=rename,renameat,renameat2:delay_enter=150000 sh -c 'echo $$ >pid; exec " +
              scan + args +
              " --seed 2 --out out' 2>err.txt &\n"
              "before=$(stat -c %i out/inputs)\n"
              "for i in $(seq 2000); do [ \"$(stat -c %i out/inputs)\" != \"$before\" ] && break; sleep "
              "0.01; done\n"
              "kill -INT $(cat pid)\nwait $!\necho status=$?\ncat err.txt >&2\n");
  const Outcome r = runin(box, "bash commit.sh");
  EXPECT_NE(r.out.find("status=0"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.err.find("stopped"), std::string::npos) << r.err;
  EXPECT_EQ(readfile(box.dir / "out" / "inputs" / "params.txt"),
            readfile(box.dir / "fresh" / "inputs" / "params.txt"));
  EXPECT_EQ(undated(readfile(box.dir / "out" / "report.txt")),
            undated(readfile(box.dir / "fresh" / "report.txt")));
  EXPECT_EQ(readfile(box.dir / "out" / "clusters.csv"), readfile(box.dir / "fresh" / "clusters.csv"));
  snapshot(box.dir / "out");  // no staging folder left
}

// A full disk at any stage (a small file system of each size in turn: the
// inputs, the engine's files, the GeoPackage, the map) ends the run with
// code 8 and a message, and leaves DIR as it was: no cut file,
// no staging folder.
TEST(Scan, AFullDiskAtAnyStageIsAWriteFailure) {
  char tmpl[] = "/tmp/qorvex-scan-disk-XXXXXX";
  const fs::path disk = mkdtemp(tmpl);
  std::vector<std::string> seen;
  for (int kb : {4, 16, 40, 80, 160, 320, 640, 1280}) {
    SCOPED_TRACE(kb);
    const std::string size = "size=" + std::to_string(kb) + "k";
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      fs::remove(disk);
      GTEST_SKIP() << "no tmpfs mounts here";
    }
    Sandbox box;
    const Outcome r =
        runin(box, scan + " " + nclayer() +
                       " --id name --cases cases --population population --replicates 9 --out " +
                       quoted(disk.string()));
    std::map<std::string, std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(disk)) left[e.path().filename().string()] = "";
    umount(disk.c_str());
    if (r.code == 0) continue;
    EXPECT_EQ(r.code, 8) << r.err;
    EXPECT_NE(r.err.find("qorvex-scan: cannot "), std::string::npos) << r.err;
    EXPECT_TRUE(left.empty()) << r.err << left.begin()->first;
    seen.push_back(r.err);
  }
  fs::remove(disk);
  bool drawing = false;  // a disk that fills while the map is drawn is among them
  for (const std::string& err : seen) drawing |= err.find("cannot draw the map") != std::string::npos;
  EXPECT_TRUE(drawing);
}

}  // namespace
