// qorvex-scan's record of a run: run.json, summary.txt and the HTML report's
// "Run" table on a layer where the reading changes the data in every way it
// can (rounded counts, a pair joined by --snap, an island linked, an area
// left out, expected counts scaled, a table row that joins nothing), each
// change said once on the console.

#include <cpl_json.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "toolrun.h"

using namespace qvtoolstest;

namespace {

const std::string scan = quoted(QORVEX_SCAN_BIN);

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A 3 x 3 grid of one-degree squares at the equator (g1..g9, row by row from
// the south-west), a square "gap" 0.005 degrees (about 556 m) east of the
// grid's south-east column, an island 6 degrees further east, and an area
// "none" with an expected count of 0 north of the grid.
struct ChangedLayer {
  Sandbox box;
  ChangedLayer() {
    std::vector<std::string> f;
    for (int k = 0; k < 9; ++k)
      f.push_back(feature("\"code\":\"g" + std::to_string(k + 1) + "\"", square(k % 3, k / 3)));
    f.push_back(feature("\"code\":\"gap\"", square(3.005, 0)));
    f.push_back(feature("\"code\":\"island\"", square(10, 0)));
    f.push_back(feature("\"code\":\"none\"", square(1, 3)));
    qvdriver::writefile(box.dir / "areas.geojson", collection(f));
    // Counts in a table: two fractional case counts, expected counts that
    // total 40 over the areas in the scan, and a row for an area not in the layer.
    qvdriver::writefile(box.dir / "counts.csv",
                        "code,deaths,exp\n"
                        "g1,12.5,4\ng2,9,4\ng3,1,4\ng4,11,4\ng5,2,4\ng6,1.25,4\ng7,1,4\ng8,2,4\ng9,1,4\n"
                        "gap,3,2\nisland,1,2\nnone,0,0\nelsewhere,4,4\n");
  }
};

TEST(ScanRecord, EveryDataChangeInRunJsonSummaryAndHtml) {
  ChangedLayer l;
  const std::vector<std::string> args = {
      QORVEX_SCAN_BIN,  "areas.geojson", "--id", "code",         "--cases",
      "deaths",         "--expected",    "exp",  "--table",      "counts.csv",
      "--round",        "--snap",        "1000", "--replicates", "99",
      "--link-islands", "--seed",        "7",    "--out",        "out"};
  std::string cmd;
  for (const std::string& a : args) cmd += (cmd.empty() ? "" : " ") + quoted(a);
  Outcome r = runin(l.box, cmd);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const fs::path out = l.box.dir / "out";

  // The totals recomputed: 12.5 and 1.25 round to 13 and 1; the areas in the
  // scan hold 40 expected cases and 44.75 cases before rounding, 45 after.
  const double before = 12.5 + 9 + 1 + 11 + 2 + 1.25 + 1 + 2 + 1 + 3 + 1;
  const long long after = 13 + 9 + 1 + 11 + 2 + 1 + 1 + 2 + 1 + 3 + 1;
  ASSERT_EQ(after, 45);

  CPLJSONDocument doc;
  ASSERT_TRUE(doc.Load((out / "run.json").string()));
  CPLJSONObject j = doc.GetRoot();
  EXPECT_EQ(j.GetString("program"), "qorvex-scan");
  EXPECT_FALSE(j.GetString("version").empty());
  const CPLJSONArray command = j.GetArray("command");
  ASSERT_EQ(command.Size(), static_cast<int>(args.size()));
  for (int k = 0; k < command.Size(); ++k) EXPECT_EQ(command[k].ToString(), args[k]);
  EXPECT_EQ(j.GetString("layer/path"), (l.box.dir / "areas.geojson").string());
  EXPECT_EQ(j.GetString("layer/layer"), "areas");
  EXPECT_EQ(j.GetInteger("layer/areas"), 12);
  EXPECT_EQ(j.GetString("table/path"), (l.box.dir / "counts.csv").string());
  EXPECT_EQ(j.GetString("table/id_field"), "code");
  EXPECT_EQ(j.GetString("fields/cases"), "deaths");
  EXPECT_EQ(j.GetString("fields/expected"), "exp");
  EXPECT_EQ(j.GetObj("fields/population").GetType(), CPLJSONObject::Type::Null);
  EXPECT_EQ(j.GetString("settings/model"), "poisson");
  EXPECT_EQ(j.GetString("settings/window"), "flexible");
  EXPECT_EQ(j.GetInteger("settings/max_areas"), 5);  // half of the 11 areas in the scan
  EXPECT_EQ(j.GetInteger("settings/replicates"), 99);
  EXPECT_EQ(j.GetInteger("settings/seed"), 7);
  EXPECT_EQ(j.GetString("settings/contiguity"), "queen");
  EXPECT_DOUBLE_EQ(j.GetDouble("settings/snap"), 1000);
  EXPECT_TRUE(j.GetBool("settings/link_islands"));
  EXPECT_TRUE(j.GetBool("settings/round"));

  EXPECT_EQ(j.GetLong("data_changes/rounded/rows"), 2);
  EXPECT_DOUBLE_EQ(j.GetDouble("data_changes/rounded/total_before"), before);
  EXPECT_EQ(j.GetLong("data_changes/rounded/total_after"), after);
  // The gap square lies 0.005 degrees from g3 (edge) and g6 (corner): both
  // pairs come from --snap; the grid's own pairs touch.
  const CPLJSONArray snapped = j.GetArray("data_changes/snapped_pairs");
  ASSERT_EQ(snapped.Size(), 2);
  EXPECT_EQ(snapped[0].ToArray()[0].ToString() + "-" + snapped[0].ToArray()[1].ToString(), "g3-gap");
  EXPECT_EQ(snapped[1].ToArray()[0].ToString() + "-" + snapped[1].ToArray()[1].ToString(), "g6-gap");
  // The island is 10 - 4.005 degrees of the equator from the gap square:
  // about 667 km (the equal-area plane is true to a fraction of a percent here).
  const CPLJSONArray linked = j.GetArray("data_changes/linked_pairs");
  ASSERT_EQ(linked.Size(), 1);
  EXPECT_EQ(linked[0].GetString("area"), "island");
  EXPECT_EQ(linked[0].GetString("to"), "gap");
  const double km = (10 - 4.005) * 6371.0088 * M_PI / 180;
  EXPECT_NEAR(linked[0].GetDouble("distance_km"), km, 0.01 * km);
  const CPLJSONArray excluded = j.GetArray("data_changes/excluded");
  ASSERT_EQ(excluded.Size(), 1);
  EXPECT_EQ(excluded[0].GetString("id"), "none");
  EXPECT_EQ(excluded[0].GetString("reason"), "expected count 0");
  EXPECT_DOUBLE_EQ(j.GetDouble("data_changes/expected_scaled/supplied_total"), 40);
  EXPECT_DOUBLE_EQ(j.GetDouble("data_changes/expected_scaled/factor"), 45.0 / 40);
  const CPLJSONArray dropped = j.GetArray("data_changes/table_rows_dropped");
  ASSERT_EQ(dropped.Size(), 1);
  EXPECT_EQ(dropped[0].ToString(), "elsewhere");
  EXPECT_EQ(j.GetArray("data_changes/without_neighbours").Size(), 0);
  EXPECT_EQ(j.GetInteger("results/areas_scanned"), 11);
  EXPECT_EQ(j.GetLong("results/cases"), 45);

  // The console names each change once.
  EXPECT_EQ(occurrences(r.err, "the total changes from 44.75 to 45"), 1u) << r.err;
  EXPECT_EQ(occurrences(r.err, "id island"), 1u) << r.err;
  EXPECT_EQ(occurrences(r.err, "2 neighbour pairs added"), 1u) << r.err;
  EXPECT_EQ(occurrences(r.err, "elsewhere"), 1u) << r.err;
  EXPECT_EQ(occurrences(r.err, "scaled by 1.125"), 1u) << r.err;
  EXPECT_EQ(occurrences(r.err, "none"), 1u) << r.err;

  // summary.txt and the HTML report's Run table hold the same changes.
  const std::string summary = readfile(out / "summary.txt");
  const std::string html = readfile(out / "map.html");
  for (const std::string& change :
       {std::string("--round: 2 case counts rounded; the total changes from 44.75 to 45"),
        std::string("--link-islands: island linked to gap"),
        std::string("--snap: 2 neighbour pairs added: g3-gap g6-gap"),
        std::string("left out of the scan: none (expected count 0)"),
        std::string("expected counts scaled by 1.125: supplied total 40, scaled to the 45 cases"),
        std::string("table rows that join no area, left out: 1 (elsewhere)")}) {
    EXPECT_NE(summary.find(change), std::string::npos) << change << "\n" << summary;
    EXPECT_NE(html.find("<th class=\"name\" scope=\"row\">data change</th><td>" + change), std::string::npos)
        << change;
  }
  for (const std::string& setting :
       {std::string("seed:            7"), std::string("replicates:      99"),
        std::string("size limit:      at most 5 areas"), std::string("model:           Poisson")})
    EXPECT_NE(summary.find(setting), std::string::npos) << setting << "\n" << summary;
  EXPECT_NE(html.find("<th class=\"name\" scope=\"row\">seed</th><td>7</td>"), std::string::npos);
  EXPECT_NE(html.find("<th class=\"name\" scope=\"row\">data source</th><td>" +
                      (l.box.dir / "areas.geojson").string() + " (layer areas)</td>"),
            std::string::npos);
}

// A run without changes says so, and records a threads count and the restriction.
TEST(ScanRecord, UnchangedDataAndTheSettings) {
  Sandbox box;
  Outcome r =
      runin(box, scan + " " + quoted((ncdir / "areas.geojson").string()) +
                     " --id name --cases cases --population population --replicates 9 --restricted 0.3"
                     " --threads 1 --window circular --max-areas 8 --out out");
  ASSERT_EQ(r.code, 0) << r.err;
  CPLJSONDocument doc;
  ASSERT_TRUE(doc.Load((box.dir / "out" / "run.json").string()));
  CPLJSONObject j = doc.GetRoot();
  EXPECT_EQ(j.GetInteger("settings/threads"), 1);
  EXPECT_TRUE(j.GetBool("settings/restricted"));
  EXPECT_DOUBLE_EQ(j.GetDouble("settings/restriction_alpha"), 0.3);
  EXPECT_EQ(j.GetString("settings/window"), "circular");
  EXPECT_EQ(j.GetInteger("settings/max_areas"), 8);
  EXPECT_EQ(j.GetObj("settings/max_population").GetType(), CPLJSONObject::Type::Null);
  EXPECT_EQ(j.GetObj("settings/power").GetType(), CPLJSONObject::Type::Null);
  EXPECT_EQ(j.GetObj("data_changes/rounded").GetType(), CPLJSONObject::Type::Null);
  EXPECT_EQ(j.GetObj("data_changes/expected_scaled").GetType(), CPLJSONObject::Type::Null);
  EXPECT_EQ(j.GetArray("data_changes/excluded").Size(), 0);
  const std::string summary = readfile(box.dir / "out" / "summary.txt");
  EXPECT_NE(summary.find("data changes:    none\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("restriction:     areas with a mid-p value below 0.3\n"), std::string::npos);
}

// The population of every cluster in clusters.csv (its column "population").
std::vector<double> clusterpopulations(const fs::path& csv) {
  std::vector<double> out;
  const std::string text = readfile(csv);
  const std::string header = text.substr(0, text.find('\n'));
  int column = 0;
  for (std::size_t at = 0, next; (next = header.find(',', at)) != std::string::npos; at = next + 1) {
    if (header.compare(at, next - at, "population") == 0) break;
    ++column;
  }
  std::size_t at = text.find('\n') + 1;
  while (at < text.size()) {
    std::size_t field = at;
    for (int k = 0; k < column; ++k) field = text.find(',', field) + 1;
    out.push_back(std::stod(text.substr(field, text.find(',', field) - field)));
    at = text.find('\n', at) + 1;
    if (at == 0) break;
  }
  return out;
}

// --max-population on the NC births: 2% of them, less than the largest
// county alone. run.json, summary.txt and the HTML report record the limit,
// and every cluster holds at most 2% of the total population, while the same
// run without the limit reports a cluster above it.
TEST(ScanRecord, APopulationShareLimit) {
  Sandbox box;
  const std::string base = scan + " " + quoted((ncdir / "areas.geojson").string()) +
                           " --id name --cases cases --population population --model binomial --replicates 9"
                           " --threads 1 ";
  Outcome r = runin(box, base + "--max-population 0.02 --out out");
  ASSERT_EQ(r.code, 0) << r.err;
  CPLJSONDocument doc;
  ASSERT_TRUE(doc.Load((box.dir / "out" / "run.json").string()));
  EXPECT_DOUBLE_EQ(doc.GetRoot().GetDouble("settings/max_population"), 0.02);
  const std::string limit = "at most 15 areas and 2% of the population";
  EXPECT_NE(readfile(box.dir / "out" / "summary.txt").find("size limit:      " + limit + "\n"),
            std::string::npos);
  EXPECT_NE(readfile(box.dir / "out" / "map.html")
                .find("<th class=\"name\" scope=\"row\">size limit</th><td>" + limit + "</td>"),
            std::string::npos);
  const std::string report = readfile(box.dir / "out" / "report.txt");
  EXPECT_NE(report.find("Limit population share : 0.02"), std::string::npos);
  const std::size_t total = report.find("Total population ......: ");
  ASSERT_NE(total, std::string::npos);
  const double cap = 0.02 * std::stod(report.substr(total + 25));
  const std::vector<double> limited = clusterpopulations(box.dir / "out" / "clusters.csv");
  ASSERT_FALSE(limited.empty());
  for (double p : limited) EXPECT_LE(p, cap);

  ASSERT_EQ(runin(box, base + "--out open").code, 0);
  const std::vector<double> open = clusterpopulations(box.dir / "open" / "clusters.csv");
  EXPECT_GT(*std::max_element(open.begin(), open.end()), cap);
}

}  // namespace
