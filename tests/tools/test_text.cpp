// Text in the companion commands: ids and labels that are not UTF-8 are
// refused with their row or converted with --encoding (a Latin-1 CSV table, a
// shapefile without its encoding); text cells of the CSV tables that a
// spreadsheet would take for a formula are written as text; an expected
// count that prints as 0 is named.

#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>

#include <map>
#include <set>

#include "toolrun.h"

using namespace qvtoolstest;

namespace {

const std::string scan = quoted(QORVEX_SCAN_BIN);

// The rows of a CSV file (or any table) as GDAL reads them: field name to value.
std::vector<std::map<std::string, std::string>> tablerows(const fs::path& path, const char* layer = nullptr) {
  GDALAllRegister();
  std::vector<std::map<std::string, std::string>> rows;
  GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  EXPECT_NE(ds, nullptr) << path;
  if (!ds) return rows;
  OGRLayerH l = layer ? GDALDatasetGetLayerByName(ds, layer) : GDALDatasetGetLayer(ds, 0);
  OGRFeatureH f;
  while ((f = OGR_L_GetNextFeature(l))) {
    std::map<std::string, std::string> row;
    for (int k = 0; k < OGR_F_GetFieldCount(f); ++k)
      row[OGR_Fld_GetNameRef(OGR_F_GetFieldDefnRef(f, k))] = OGR_F_GetFieldAsString(f, k);
    rows.push_back(row);
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
  return rows;
}

// A 4 x 4 block of squares, ids 1..16, raised rates in two corners.
const int blockcases[16] = {9, 8, 1, 1, 7, 2, 1, 0, 1, 0, 2, 8, 0, 1, 9, 7};

std::string blocklayer() {
  std::vector<std::string> fs;
  for (int k = 0; k < 16; ++k)
    fs.push_back(feature("\"code\":" + std::to_string(k + 1), square(10 + k % 4, 50 + k / 4)));
  return collection(fs);
}

// The same table in UTF-8 and in Latin-1 (every label holds a letter beyond ASCII).
const char* const names[16] = {"Zürich", "Genève",   "Köln",  "Düsseldorf", "Málaga", "Besançon",
                               "Gießen", "Tromsø",   "Åre",   "Jönköping",  "Óbidos", "Ærø",
                               "Porté",  "Þórshöfn", "Señal", "Évora"};

std::string latin1(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {  // two-byte sequences only (U+0080..U+07FF); beyond U+00FF a '?'
      const unsigned v = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3fu);
      out += v < 0x100 ? static_cast<char>(v) : '?';
    }
  }
  return out;
}

std::string blocktable(bool inlatin1) {
  std::string t = "code,births,deaths,name\n";
  for (int k = 0; k < 16; ++k) {
    std::string name = names[k];
    if (inlatin1) name = latin1(name);
    t += std::to_string(k + 1) + "," + std::to_string(200 + 10 * k) + "," + std::to_string(blockcases[k]) +
         "," + name + "\n";
  }
  return t;
}

}  // namespace

// A Latin-1 CSV table of labels: refused with every row named, without
// --encoding; with --encoding latin1, every output is that of the same table
// in UTF-8 (the tables, the GeoPackage read back through GDAL, the report, and
// the map and its HTML report, legend included, byte for byte).
TEST(Text, Latin1TableRefusedOrConverted) {
  Sandbox box;
  box.put("layer.geojson", blocklayer());
  box.put("utf8.csv", blocktable(false));
  box.put("counts.csv", blocktable(true));
  const std::string common =
      scan + " layer.geojson --id code --cases deaths --population births --label name --replicates 99";

  Outcome r = runin(box, common + " --table counts.csv --out refused");
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("error: 16 rows with a label that is not UTF-8 text (--encoding names the encoding "
                       "of the layer's and the table's text, e.g. latin1)\n"
                       "  counts.csv row 2, id 1: \"Z\\xfcrich\"\n"
                       "  counts.csv row 3, id 2: \"Gen\\xe8ve\"\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(box.dir / "refused" / "report.txt"));

  r = runin(box, common + " --table utf8.csv --out a");
  ASSERT_EQ(r.code, 0) << r.err;
  r = runin(box, common + " --table counts.csv --encoding latin1 --out b");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("note: --encoding does not apply to layer.geojson (a GeoJSON source defines its own "
                       "encoding)"),
            std::string::npos)
      << r.err;
  const fs::path a = box.dir / "a", b = box.dir / "b";
  const auto clusters = tablerows(b / "clusters.csv");
  ASSERT_GE(clusters.size(), 2u);  // a legend of several rows
  for (const char* f : {"clusters.csv", "areas.csv", "map.png", "map.svg", "node.txt"})
    EXPECT_EQ(readfile(a / f), readfile(b / f)) << f;
  // The HTML report differs only in its record of the run (the table, the date, the command).
  auto withoutrun = [](std::string html) {
    const std::size_t from = html.find("<table class=\"settings\" id=\"run\">");
    const std::size_t to = html.find("</table>", from);
    return from == std::string::npos || to == std::string::npos ? html : html.erase(from, to - from);
  };
  EXPECT_EQ(withoutrun(readfile(a / "map.html")), withoutrun(readfile(b / "map.html")));
  EXPECT_EQ(undated(readfile(a / "report.txt")), undated(readfile(b / "report.txt")));
  const auto areas = tablerows(b / "areas.csv");
  ASSERT_EQ(areas.size(), 16u);
  const auto gpkg = tablerows(b / "results.gpkg", "areas");
  ASSERT_EQ(gpkg.size(), 16u);
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(areas[k].at("label"), names[k]);
    EXPECT_EQ(gpkg[k].at("label"), names[k]);
  }
  for (const auto& c : tablerows(b / "results.gpkg", "clusters")) {
    std::string expect;
    for (const std::string& id : words(c.at("area_ids")))
      expect += (expect.empty() ? "" : "; ") + std::string(names[std::stoi(id) - 1]);
    EXPECT_EQ(c.at("labels"), expect);
  }
  EXPECT_NE(readfile(b / "map.html").find("data-label=\"Zürich\""), std::string::npos);

  // Bytes that are not text in the named encoding (0x81 in cp1252), and a
  // Latin-1 id in the table, each named by its line or row.
  std::string t = blocktable(true);
  t.replace(t.find("K\xf6ln"), 4, "K\x81ln");
  box.put("cp.csv", t);
  r = runin(box, common + " --table cp.csv --encoding cp1252 --out c");
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("qorvex-scan: cp.csv line 4: byte 0x81 is not cp1252 text\n"), std::string::npos)
      << r.err;
  t = blocktable(false);
  t.replace(t.find("\n3,"), 3, "\n3\xe9,");
  box.put("id.csv", t);
  r = runin(box, common + " --table id.csv --out c");
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("error: 1 row with an id that is not UTF-8 text (--encoding names the encoding of "
                       "the layer's and the table's text, e.g. latin1)\n  id.csv row 4, id \"3\\xe9\"\n"),
            std::string::npos)
      << r.err;
  r = runin(box, common + " --table counts.csv --encoding klingon --out c");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("--encoding klingon: no such encoding"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(box.dir / "c"));
}

// A shapefile whose ids and labels are Latin-1 bytes without a .cpg file:
// qorvex-prep refuses the id (naming the feature) or converts it with
// --encoding (GDAL's ENCODING; a byte that GDAL cannot convert, and would
// drop, is named too), and so does qorvex-map. Text
// that is not UTF-8 and is not checked on its way in (here a title) reaches
// the drawing as U+FFFD.
TEST(Text, ShapefileWithoutItsEncoding) {
  Sandbox box;
  std::vector<LayerFeature> areas;
  for (int k = 0; k < 16; ++k)
    areas.push_back({{latin1("Öst" + std::to_string(k)), latin1(names[k]), std::to_string(blockcases[k]),
                      std::to_string(200 + 10 * k)},
                     rectangle(10 + k % 4, 50 + k / 4, 11 + k % 4, 51 + k / 4)});
  areas[5].values[1] = "Besan\x81on";                // 0x81 is no cp1252 character
  const char* const raw[] = {"ENCODING=", nullptr};  // the bytes as given
  ASSERT_TRUE(writepolygons(box.dir / "areas.shp", "ESRI Shapefile", "areas", nullptr,
                            {{"id", true}, {"name", true}, {"cases", false}, {"pop", false}}, areas, raw));
  fs::remove(box.dir / "areas.cpg");

  const std::string prep = quoted(QORVEX_PREP_BIN) +
                           " areas.shp --id id --cases cases --population pop --planar --expected --out run";
  Outcome r = runin(box, prep);
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("qorvex-prep: feature 0: the id \"\\xd6st0\" is not UTF-8 text (--encoding names "
                       "the encoding of the layer's text, e.g. latin1)\n"),
            std::string::npos)
      << r.err;
  r = runin(box, prep + " --encoding cp1252");  // GDAL would drop the byte with a warning
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("qorvex-prep: feature 5: text that is not cp1252 text (GDAL drops such bytes)\n"),
            std::string::npos)
      << r.err;
  r = runin(box, prep + " --encoding latin1");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines(readfile(box.dir / "run" / "expected.txt"))[0].substr(0, 8), "Öst0 9 ");
  ASSERT_EQ(runin(box, "cd run && sed -i 's/SIMCOUNT=999/SIMCOUNT=99/' params.txt && " + quoted(QORVEX_BIN) +
                           " /params.txt")
                .code,
            0);

  const std::string map = "cd run && " + quoted(QORVEX_MAP_BIN) +
                          " --params params.txt --layer ../areas.shp --id id --label name --planar";
  r = runin(box, map + " --out refused");
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("qorvex-map: layer areas, feature 0: the id \"\\xd6st0\" is not UTF-8 text"),
            std::string::npos)
      << r.err;
  r = runin(box, map + " --encoding latin1 --title 'K\xf6ln' --out m");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string html = readfile(box.dir / "run" / "m.html");
  EXPECT_NE(html.find("data-id=\"Öst0\" data-label=\"Zürich\""), std::string::npos);
  EXPECT_NE(html.find("<h1>K\xef\xbf\xbdln</h1>"), std::string::npos);
  // The same drawing as with the replacement character written out.
  r = runin(box, map + " --encoding latin1 --title 'K\xef\xbf\xbdln' --out n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readfile(box.dir / "run" / "m.png"), readfile(box.dir / "run" / "n.png"));
}

// Ids and labels that a spreadsheet would take for a formula are written as
// text (an apostrophe first, inside quotes) in clusters.csv and areas.csv; a
// plain number stays a number; the GeoPackage keeps the text as it is.
TEST(Text, FormulaLikeCellsAreWrittenAsText) {
  Sandbox box;
  const std::vector<std::pair<std::string, std::string>> idlabel = {{"=1+2", "=HYPERLINK(\\\"http://x\\\")"},
                                                                    {"+A", "+cmd"},
                                                                    {"-B", "\\tlead"},
                                                                    {"@C", "@SUM(1)"},
                                                                    {"-5", "-2.5"},
                                                                    {"=D", "\\rcr"},
                                                                    {"+7", "-"},
                                                                    {"@E", "=E"},
                                                                    {"-F", "plain"}};
  std::vector<std::string> fs;
  for (std::size_t k = 0; k < idlabel.size(); ++k)
    fs.push_back(feature("\"id\":\"" + idlabel[k].first + "\",\"label\":\"" + idlabel[k].second +
                             "\",\"cases\":" + std::to_string(blockcases[k]) + ",\"pop\":100",
                         square(10 + k % 3, 50 + k / 3)));
  box.put("f.geojson", collection(fs));
  Outcome r = runin(
      box, scan + " f.geojson --id id --cases cases --population pop --label label --replicates 9 --out out");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string areascsv = readfile(box.dir / "out" / "areas.csv");
  for (const char* line : {"\"'=1+2\",\"'=HYPERLINK(\"\"http://x\"\")\",", "\"'+A\",\"'+cmd\",",
                           "\"'-B\",\"'\tlead\",", "\"'@C\",\"'@SUM(1)\",", "\"-5\",-2.5,",
                           "\"'=D\",\"'\rcr\",", "\"+7\",\"'-\",", "\"'@E\",\"'=E\",", "\"'-F\",plain,"})
    EXPECT_NE(areascsv.find("\n" + std::string(line)), std::string::npos) << line << "\n" << areascsv;
  // The numbers the command writes are untouched: every row ends in plain figures.
  const auto areas = tablerows(box.dir / "out" / "areas.csv");
  ASSERT_EQ(areas.size(), idlabel.size());
  for (const auto& a : areas) {
    EXPECT_NE(a.at("cases")[0], '\'');
    EXPECT_NE(a.at("expected")[0], '\'');
  }
  // clusters.csv: the cells of the member lists, as text unless one plain number.
  const auto clusters = tablerows(box.dir / "out" / "clusters.csv");
  ASSERT_GE(clusters.size(), 1u);
  const auto gpkg = tablerows(box.dir / "out" / "results.gpkg", "clusters");
  ASSERT_EQ(gpkg.size(), clusters.size());
  auto astext = [](const std::string& s) { return s == "-5" || s == "+7" || s == "-2.5" ? s : "'" + s; };
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    EXPECT_EQ(clusters[k].at("area_ids"), astext(gpkg[k].at("area_ids")));
    EXPECT_EQ(clusters[k].at("labels"), astext(gpkg[k].at("labels")));
  }
  EXPECT_EQ(tablerows(box.dir / "out" / "results.gpkg", "areas")[0].at("id"), "=1+2");
}

// An area with cases whose expected count prints as 0.000000 in the case file
// is excluded by the scan: the command says so, naming it.
TEST(Text, ExpectedCountThatPrintsAsZeroIsNamed) {
  Sandbox box;
  std::vector<std::string> fs;
  for (int k = 0; k < 9; ++k)
    fs.push_back(feature("\"name\":\"Z" + std::to_string(k) + "\",\"cases\":" +
                             std::to_string(blockcases[k]) + ",\"pop\":" + (k == 4 ? "1" : "10000000"),
                         square(10 + k % 3, 50 + k / 3)));
  box.put("z.geojson", collection(fs));
  Outcome r =
      runin(box, scan + " z.geojson --id name --cases cases --population pop --replicates 9 --out out");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("qorvex-scan: warning: 1 row with cases but an expected count that prints as 0.000000 "
                       "(population x total cases / total population, six decimals): the area is left out of "
                       "the scan, yet its cases still count in the total\n"
                       "  z.geojson row 5, id Z4: 7 cases, population 1\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(readfile(box.dir / "out" / "inputs" / "expected.txt").find("\nZ4 7 0.000000\n"),
            std::string::npos);
  EXPECT_EQ(tablerows(box.dir / "out" / "areas.csv")[4].at("excluded"), "1");
  // The same area with --expected as given (no six-decimal rounding): no warning.
  r = runin(box, scan + " z.geojson --id name --cases cases --expected pop --replicates 9 --out out2");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("prints as"), std::string::npos) << r.err;
}
