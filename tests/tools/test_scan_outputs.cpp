// qorvex-scan's tables, summary and HTML report in one vocabulary (the
// observed/expected ratio and the relative risk inside versus outside, each
// recomputed here from the layer's counts), and windows without excess that
// the report lists but no other output shows as a cluster.

#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <cmath>

#include "toolrun.h"

using namespace qvtoolstest;

namespace {

const std::string scan = quoted(QORVEX_SCAN_BIN);

std::string two(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

// The <tr> of cluster k in the HTML report's cluster table.
std::string htmlrow(const std::string& html, int k) {
  const std::size_t at = html.find("<tr data-cluster=\"" + std::to_string(k) + "\"");
  if (at == std::string::npos) return "";
  return html.substr(at, html.find("</tr>", at) - at);
}

TEST(ScanOutputs, ObservedExpectedAndRelativeRiskInEveryOutput) {
  Sandbox box;
  Outcome r = runin(box, scan + " " + quoted((ncdir / "areas.geojson").string()) +
                             " --id name --cases cases --population population --label label --replicates 99"
                             " --out out");
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path out = box.dir / "out";

  // The counts from the layer.
  GDALAllRegister();
  std::map<std::string, std::pair<long long, double>> counts;
  std::map<std::string, std::string> labels;
  GDALDatasetH ds = GDALOpenEx((ncdir / "areas.geojson").c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  OGRLayerH l = GDALDatasetGetLayer(ds, 0);
  OGRFeatureH f;
  double C = 0, P = 0;
  while ((f = OGR_L_GetNextFeature(l))) {
    const std::string id = OGR_F_GetFieldAsString(f, OGR_F_GetFieldIndex(f, "name"));
    counts[id] = {OGR_F_GetFieldAsInteger64(f, OGR_F_GetFieldIndex(f, "cases")),
                  OGR_F_GetFieldAsDouble(f, OGR_F_GetFieldIndex(f, "population"))};
    labels[id] = OGR_F_GetFieldAsString(f, OGR_F_GetFieldIndex(f, "label"));
    C += static_cast<double>(counts[id].first);
    P += counts[id].second;
    OGR_F_Destroy(f);
  }
  GDALClose(ds);

  const auto crows = readcsv(readfile(out / "clusters.csv"));
  const auto arows = readcsv(readfile(out / "areas.csv"));
  ASSERT_GE(crows.size(), 3u);
  ASSERT_EQ(arows.size(), counts.size() + 1);
  const std::string summary = readfile(out / "summary.txt");
  const std::string html = readfile(out / "map.html");
  std::map<std::string, double> clusterrr;  // area id -> its cluster's relative risk, recomputed
  for (std::size_t k = 1; k < crows.size(); ++k) {
    auto c = record(crows[0], crows[k]);
    long long cc = 0;
    double pp = 0;
    std::string members;
    for (const std::string& id : words(c["area_ids"])) {
      cc += counts.at(id).first;
      pp += counts.at(id).second;
      members += (members.empty() ? "" : "; ") + labels.at(id) + " (" + id + ")";
    }
    const double e = pp * C / P, oe = cc / e, rr = (cc / e) / ((C - cc) / (C - e));
    for (const std::string& id : words(c["area_ids"])) clusterrr[id] = rr;
    EXPECT_NEAR(std::stod(c["obs_exp"]), oe, 1e-5) << k;
    EXPECT_NEAR(std::stod(c["relative_risk"]), rr, 1e-5) << k;
    // summary.txt: both, to two decimals.
    EXPECT_NE(summary.find("O/E " + two(oe) + ", RR " + two(rr) + "\n"), std::string::npos) << k << "\n"
                                                                                            << summary;
    // The HTML table: observed / expected, then relative risk, and the members by label.
    const std::string row = htmlrow(html, static_cast<int>(k));
    EXPECT_NE(row.find("<td>" + two(oe) + "</td><td>" + two(rr) + "</td>"), std::string::npos) << row;
    EXPECT_NE(row.find("<td class=\"name members\">" + members + "</td>"), std::string::npos) << row;
  }
  // areas.csv: each area's own ratio, and its cluster's relative risk.
  ASSERT_EQ(arows[0].back(), "cluster_relative_risk");
  for (std::size_t k = 1; k < arows.size(); ++k) {
    auto a = record(arows[0], arows[k]);
    const auto& [cases, pop] = counts.at(a["id"]);
    EXPECT_NEAR(std::stod(a["obs_exp"]), cases / (pop * C / P), 1e-5) << a["id"];
    auto it = clusterrr.find(a["id"]);
    if (it == clusterrr.end()) {
      EXPECT_EQ(a["cluster_relative_risk"], "") << a["id"];
    } else {
      EXPECT_NEAR(std::stod(a["cluster_relative_risk"]), it->second, 1e-5) << a["id"];
    }
  }
  // The words, said where the figures are.
  EXPECT_NE(summary.find("O/E: observed / expected cases; RR: relative risk, the rate inside the cluster"),
            std::string::npos);
  EXPECT_NE(html.find("relative risk: the rate inside the cluster over the rate outside it"),
            std::string::npos);
  // The GeoPackage's areas carry the same relative risk.
  ds = GDALOpenEx((out / "results.gpkg").c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  ASSERT_NE(ds, nullptr);
  l = GDALDatasetGetLayerByName(ds, "areas");
  while ((f = OGR_L_GetNextFeature(l))) {
    const std::string id = OGR_F_GetFieldAsString(f, OGR_F_GetFieldIndex(f, "id"));
    const int field = OGR_F_GetFieldIndex(f, "cluster_relative_risk");
    auto it = clusterrr.find(id);
    EXPECT_EQ(OGR_F_IsFieldSetAndNotNull(f, field) != 0, it != clusterrr.end()) << id;
    if (it != clusterrr.end()) {
      EXPECT_NEAR(OGR_F_GetFieldAsDouble(f, field), it->second, 1e-5) << id;
    }
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
}

// Binomial model: the cases lie in two areas only, so the second window the
// report lists (statistic 0) holds no case; it is no cluster in the tables,
// the GeoPackage, the map or the HTML report, while report.txt keeps it.
TEST(ScanOutputs, AWindowWithoutExcessIsNoCluster) {
  Sandbox box;
  std::vector<std::string> f;
  for (int k = 0; k < 12; ++k) {
    const int cases = k == 0 ? 9 : k == 5 ? 2 : 0;
    f.push_back(feature("\"code\":\"a" + std::to_string(k) + "\",\"cases\":" + std::to_string(cases) +
                            ",\"pop\":" + std::to_string(100 + 10 * k),
                        square(k % 4, k / 4)));
  }
  qvdriver::writefile(box.dir / "grid.geojson", collection(f));
  Outcome r = runin(box, scan +
                             " grid.geojson --id code --cases cases --population pop --model binomial"
                             " --replicates 99 --out out");
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path out = box.dir / "out";
  const std::string report = readfile(out / "report.txt");
  ASSERT_NE(report.find("2.Census areas included .: a1\r\n"), std::string::npos) << report;
  ASSERT_NE(report.find("  Statistic value .......: 0\r\n"), std::string::npos) << report;

  const auto crows = readcsv(readfile(out / "clusters.csv"));
  ASSERT_EQ(crows.size(), 2u);
  EXPECT_EQ(record(crows[0], crows[1])["area_ids"], "a0 a5");
  const auto arows = readcsv(readfile(out / "areas.csv"));
  ASSERT_EQ(arows.size(), 13u);
  for (std::size_t k = 1; k < arows.size(); ++k) {
    auto a = record(arows[0], arows[k]);
    EXPECT_EQ(a["cluster"], a["id"] == "a0" || a["id"] == "a5" ? "1" : "") << a["id"];
  }
  const std::string html = readfile(out / "map.html");
  EXPECT_EQ(htmlrow(html, 2), "");
  EXPECT_NE(htmlrow(html, 1), "");
  const std::size_t a1 = html.find("data-id=\"a1\"");
  ASSERT_NE(a1, std::string::npos);
  EXPECT_NE(html.substr(a1, html.find('>', a1) - a1).find("data-cluster=\"0\""), std::string::npos);
  EXPECT_EQ(html.find("data-cluster=\"2\""), std::string::npos);
  GDALAllRegister();
  GDALDatasetH ds = GDALOpenEx((out / "results.gpkg").c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(OGR_L_GetFeatureCount(GDALDatasetGetLayerByName(ds, "clusters"), TRUE), 1);
  GDALClose(ds);
  // qorvex-map on the run's own files leaves it out too.
  r = runin(box, "cd out/inputs && " + quoted(QORVEX_MAP_BIN) + " --params params.txt --out ../again");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("1 clusters (1 significant)"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// The type GDAL gives a column of a CSV file (it reads the .csvt beside it).
std::map<std::string, OGRFieldType> csvtypes(const fs::path& csvfile) {
  GDALAllRegister();
  std::map<std::string, OGRFieldType> types;
  GDALDatasetH ds = GDALOpenEx(csvfile.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  EXPECT_NE(ds, nullptr) << csvfile;
  if (!ds) return types;
  OGRFeatureDefnH defn = OGR_L_GetLayerDefn(GDALDatasetGetLayer(ds, 0));
  for (int k = 0; k < OGR_FD_GetFieldCount(defn); ++k)
    types[OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, k))] = OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, k));
  GDALClose(ds);
  return types;
}

// Expected counts given with --expected: areas.csv keeps them beside the
// scaled ones; ids with leading zeros stay text (quoted, and typed String
// for GDAL); the case counts above a population are listed under the Poisson model.
TEST(ScanOutputs, SuppliedExpectedCountsAndIdsAsText) {
  Sandbox box;
  std::vector<std::string> f;
  const double expected[9] = {1.5, 2, 0.5, 3, 2.25, 1, 4, 0.75, 2};
  const int cases[9] = {6, 1, 0, 2, 5, 1, 1, 0, 2};
  double E = 0, C = 0;
  for (int k = 0; k < 9; ++k) {
    char props[160];
    std::snprintf(props, sizeof props, "\"fips\":\"0%d001\",\"cases\":%d,\"exp\":%g,\"pop\":%d", k + 1,
                  cases[k], expected[k], k == 4 ? 3 : 1000);
    f.push_back(feature(props, square(k % 3, k / 3)));
    E += expected[k];
    C += cases[k];
  }
  qvdriver::writefile(box.dir / "l.geojson", collection(f));
  Outcome r = runin(box, scan + " l.geojson --id fips --cases cases --expected exp --replicates 9 --out out");
  ASSERT_EQ(r.code, 0) << r.err;
  char note[200];
  std::snprintf(note, sizeof note,
                "the expected counts (total %.10g) are scaled by %.6g to the total of the cases, %g", E,
                C / E, C);
  EXPECT_NE(r.err.find(note), std::string::npos) << r.err;
  const auto rows = readcsv(readfile(box.dir / "out" / "areas.csv"));
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"id", "label", "cases", "expected", "expected_supplied", "obs_exp",
                                      "cluster", "p_value", "excluded", "cluster_relative_risk"}));
  for (int k = 0; k < 9; ++k) {
    auto a = record(rows[0], rows[k + 1]);
    EXPECT_EQ(a["id"], "0" + std::to_string(k + 1) + "001");
    EXPECT_DOUBLE_EQ(std::stod(a["expected_supplied"]), expected[k]);
    EXPECT_NEAR(std::stod(a["expected"]), expected[k] * C / E, 1e-9);
    EXPECT_NEAR(std::stod(a["obs_exp"]), cases[k] / (expected[k] * C / E), 1e-9);
  }
  const std::string areascsv = readfile(box.dir / "out" / "areas.csv");
  EXPECT_NE(areascsv.find("\n\"01001\","), std::string::npos) << areascsv;
  auto types = csvtypes(box.dir / "out" / "areas.csv");
  EXPECT_EQ(types["id"], OFTString);
  EXPECT_EQ(types["cases"], OFTInteger64);
  EXPECT_EQ(types["expected_supplied"], OFTReal);
  EXPECT_EQ(types["cluster"], OFTInteger);
  types = csvtypes(box.dir / "out" / "clusters.csv");
  EXPECT_EQ(types["area_ids"], OFTString);
  EXPECT_EQ(types["relative_risk"], OFTReal);
  EXPECT_EQ(types["mc_rank"], OFTInteger64);
  GDALDatasetH ds =
      GDALOpenEx((box.dir / "out" / "areas.csv").c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  ASSERT_NE(ds, nullptr);
  OGRFeatureH first = OGR_L_GetNextFeature(GDALDatasetGetLayer(ds, 0));
  EXPECT_STREQ(OGR_F_GetFieldAsString(first, 0), "01001");
  OGR_F_Destroy(first);
  GDALClose(ds);

  // The same layer with its populations: one area has more cases than people.
  r = runin(box, scan + " l.geojson --id fips --cases cases --population pop --replicates 9 --out pop");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(
      r.err.find("qorvex-scan: warning: 1 row with more cases than population (the Poisson model scans it "
                 "all the same: check the data)\n  l.geojson row 5, id 05001: 5 cases, population 3\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(readcsv(readfile(box.dir / "pop" / "areas.csv"))[0][4], "obs_exp");  // no expected_supplied
}

// A planar layer without a reference system is tagged as the GeoPackage's
// Undefined Cartesian SRS; a projection that fails says so in the command's
// words, without PROJ's own message.
TEST(ScanOutputs, UndefinedCartesianSrsAndNoProjMessages) {
  Sandbox box;
  std::vector<LayerFeature> f;
  for (int k = 0; k < 6; ++k)
    f.push_back({{"z" + std::to_string(k), std::to_string(k == 2 ? 7 : 1), "100"},
                 rectangle(1000.0 * (k % 3), 1000.0 * (k / 3), 1000.0 * (k % 3 + 1), 1000.0 * (k / 3 + 1))});
  const std::vector<LayerField> fields = {{"code", true}, {"cases", false}, {"pop", false}};
  ASSERT_TRUE(writepolygons(box.dir / "plane.shp", "ESRI Shapefile", "plane", nullptr, fields, f));
  Outcome r = runin(
      box, scan + " plane.shp --id code --cases cases --population pop --planar --replicates 9 --out out");
  ASSERT_EQ(r.code, 0) << r.err;
  GDALDatasetH ds =
      GDALOpenEx((box.dir / "out" / "results.gpkg").c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  ASSERT_NE(ds, nullptr);
  OGRLayerH q = GDALDatasetExecuteSQL(ds, "SELECT table_name, srs_id FROM gpkg_contents ORDER BY table_name",
                                      nullptr, nullptr);
  ASSERT_NE(q, nullptr);
  int n = 0;
  OGRFeatureH row;
  while ((row = OGR_L_GetNextFeature(q))) {
    EXPECT_EQ(OGR_F_GetFieldAsInteger(row, 1), -1) << OGR_F_GetFieldAsString(row, 0);
    ++n;
    OGR_F_Destroy(row);
  }
  GDALDatasetReleaseResultSet(ds, q);
  EXPECT_EQ(n, 2);
  GDALClose(ds);

  // An orthographic projection seen from the pole: these figures lie off the globe.
  OGRSpatialReferenceH ortho = OSRNewSpatialReference(nullptr);
  ASSERT_EQ(OSRImportFromProj4(ortho, "+proj=ortho +lat_0=90 +lon_0=0 +datum=WGS84"), OGRERR_NONE);
  for (LayerFeature& x : f) x.wkt = rectangle(1e8, 1e8, 1e8 + 1000, 1e8 + 1000);
  f[1].wkt = rectangle(1e8 + 1000, 1e8, 1e8 + 2000, 1e8 + 1000);
  ASSERT_TRUE(writepolygons(box.dir / "ortho.shp", "ESRI Shapefile", "ortho", ortho, fields, f));
  OSRDestroySpatialReference(ortho);
  r = runin(box, scan + " ortho.shp --id code --cases cases --population pop --replicates 9 --out bad");
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_EQ(r.err, "qorvex-scan: cannot transform the layer's extent to degrees\n");
}

}  // namespace
