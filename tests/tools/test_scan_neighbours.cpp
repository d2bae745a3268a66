// qorvex-scan's neighbours: rook and queen contiguity against a brute force on
// a grid, a GAL file of the analyst's own (an added ferry, a removed link)
// taken as it is, and the GAL file's problems named by their ids.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "toolrun.h"

using namespace qvtoolstest;

namespace {

const std::string scan = quoted(QORVEX_SCAN_BIN);
// Area k lies in column k % side and row k / side; Grid and brute both number the squares this
// way, so changing one alone breaks the comparisons.
constexpr int side = 4;  // a 4 x 4 grid of one-degree squares, c0..c15 row by row

std::string id(int k) { return "c" + std::to_string(k); }

// Writes grid.geojson into its own sandbox when constructed. run only builds the command line,
// with the extra options placed before --out; the tests pass it to runin.
struct Grid {
  Sandbox box;
  Grid() {
    std::vector<std::string> f;
    // The multiples of five (c0, c5, c10, c15), which form the grid's diagonal, get 9 cases and
    // the other squares 2, all with a population of 1000.
    for (int k = 0; k < side * side; ++k)
      f.push_back(feature(
          "\"code\":\"" + id(k) + "\",\"cases\":" + std::to_string(k % 5 == 0 ? 9 : 2) + ",\"pop\":1000",
          square(k % side, k / side)));
    qvdriver::writefile(box.dir / "grid.geojson", collection(f));
  }
  std::string run(const std::string& extra, const std::string& out) const {
    return scan + " grid.geojson --id code --cases cases --population pop --replicates 9 " + extra +
           " --out " + out;
  }
};

// The neighbour sets of inputs/matrix.txt, by id.
std::map<std::string, std::set<std::string>> matrix(const fs::path& file) {
  // Two passes are needed: column j stands for the area of row j, so the ids of all rows must be
  // read before a 1 can be turned into a neighbour's id.
  std::vector<std::string> ids;
  std::vector<std::vector<std::string>> rows;
  for (const std::string& l : lines(readfile(file))) {
    auto w = words(l);
    if (w.empty()) continue;
    ids.push_back(w[0]);
    rows.emplace_back(w.begin() + 1, w.end());
  }
  std::map<std::string, std::set<std::string>> nb;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Creates the entry even when no neighbour follows. Otherwise an island such as c3 in the
    // lonely case would be absent here but present as an empty set in the expected map.
    nb[ids[i]];
    for (std::size_t j = 0; j < rows[i].size(); ++j)
      if (rows[i][j] == "1" && i != j) nb[ids[i]].insert(ids[j]);
  }
  return nb;
}

// Works from grid positions alone, with no geometry, so it is an independent answer to compare
// with the command's matrix.
std::map<std::string, std::set<std::string>> brute(bool rook) {
  std::map<std::string, std::set<std::string>> nb;
  for (int a = 0; a < side * side; ++a) {
    nb[id(a)];
    for (int b = 0; b < side * side; ++b) {
      const int dx = std::abs(a % side - b % side), dy = std::abs(a / side - b / side);
      // Rook needs a shared edge, queen takes a shared corner too. For c5 (column 1, row 1) and
      // c10 (column 2, row 2), dx and dy are both 1: the sum 2 fails rook, the maximum 1 passes
      // queen.
      if (a != b && (rook ? dx + dy == 1 : std::max(dx, dy) == 1)) nb[id(a)].insert(id(b));
    }
  }
  return nb;
}

// The map is ordered by id as text, so the areas come out as c0, c1, c10 to c15, c2 and so on, not
// in the layer's order.
std::string galtext(const std::map<std::string, std::set<std::string>>& nb, const std::string& header) {
  std::string s = header + "\n";
  for (const auto& [a, list] : nb) {
    s += a + " " + std::to_string(list.size()) + "\n";
    std::string l;
    for (const std::string& b : list) l += (l.empty() ? "" : " ") + b;
    // An area without neighbours gets its "id 0" line and no list line after it.
    if (!list.empty()) s += l + "\n";
  }
  return s;
}

TEST(ScanNeighbours, RookQueenAndAGalFileOfOnesOwn) {
  Grid g;
  // Without --contiguity the command is expected to use queen neighbours.
  Outcome r = runin(g.box, g.run("", "queen"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(matrix(g.box.dir / "queen" / "inputs" / "matrix.txt"), brute(false));
  r = runin(g.box, g.run("--contiguity rook", "rook"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(matrix(g.box.dir / "rook" / "inputs" / "matrix.txt"), brute(true));
  EXPECT_NE(readfile(g.box.dir / "rook" / "summary.txt").find("rook contiguity"), std::string::npos);
  EXPECT_NE(readfile(g.box.dir / "rook" / "run.json").find("\"contiguity\":\"rook\""), std::string::npos);

  // The rook neighbours, edited: a ferry c0-c15, the link c1-c2 removed,
  // self-links and a repeated id that change nothing; areas out of order.
  auto edited = brute(true);
  // The ferry is entered at both ends, and the removed link below likewise, because a pair listed
  // one way only is refused with code 2.
  edited["c0"].insert("c15");
  edited["c15"].insert("c0");
  edited["c1"].erase("c2");
  edited["c2"].erase("c1");
  std::string gal = galtext(edited, "0 16 grid code");
  // c5's list with itself and c6 twice, both counted in k.
  const std::string c5 = "c5 4\nc1 c4 c6 c9\n";
  // Stops the test if the text differs, since replace would throw on a position of npos.
  ASSERT_NE(gal.find(c5), std::string::npos);
  gal.replace(gal.find(c5), c5.size(), "c5 6\nc1 c4 c6 c9 c5 c6\n");
  qvdriver::writefile(g.box.dir / "edited.gal", gal);
  // After the edits every area still has a neighbour, so --link-islands must add nothing and the
  // matrix must equal the edited sets.
  r = runin(g.box, g.run("--neighbours edited.gal --link-islands", "gal"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(matrix(g.box.dir / "gal" / "inputs" / "matrix.txt"), edited);
  EXPECT_NE(readfile(g.box.dir / "gal" / "summary.txt").find("neighbours:      from edited.gal"),
            std::string::npos);
  EXPECT_NE(readfile(g.box.dir / "gal" / "run.json")
                .find("\"neighbours_file\":\"" + (g.box.dir / "edited.gal").string() + "\""),
            std::string::npos);
  // A GAL file with "N" alone as its header, and an island it leaves.
  auto lonely = brute(true);
  // Reads c3's own set while changing those of c2 and c7, so c3 can be cleared only after this
  // loop.
  for (const std::string& b : lonely["c3"]) lonely[b].erase("c3");
  lonely["c3"].clear();
  qvdriver::writefile(g.box.dir / "lonely.gal", galtext(lonely, "16"));
  r = runin(g.box, g.run("--neighbours lonely.gal", "lonely"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(matrix(g.box.dir / "lonely" / "inputs" / "matrix.txt"), lonely);
  // An island is reported on stderr, but the run still succeeds.
  EXPECT_NE(r.err.find("1 row with no neighbour"), std::string::npos) << r.err;
}

TEST(ScanNeighbours, GalProblemsNameTheIds) {
  Grid g;
  auto nb = brute(true);
  // One refused run: its GAL text and extra options, the expected exit code, and fragments that
  // must all occur in stderr. The name also makes the output directory's name distinct.
  struct Case {
    std::string name, gal, options;
    int code;
    std::vector<std::string> messages;
  };
  // Drops only the area's own entry; its neighbours still list it, which is no error by itself as
  // c7 is in the layer.
  auto without = [&](const std::string& a) {
    auto m = nb;
    m.erase(a);
    return m;
  };
  // Moves c9's entry to an id the layer lacks, so a single file must raise two complaints: x9 is
  // unknown and c9 has no entry.
  auto renamed = [&] {
    auto m = nb;
    m["x9"] = m["c9"];
    m.erase("c9");
    return m;
  }();
  auto oneway = nb;
  oneway["c0"].insert("c10");
  auto strange = nb;
  strange["c4"].insert("zz");
  // Exit codes by kind: 5 when ids do not match the layer, 2 when the file is malformed, empty or
  // lists a pair one way, 1 when options conflict.
  const std::vector<Case> cases = {
      {"missing",
       galtext(without("c7"), "0 16 grid code"),
       "",
       5,
       {"1 row with an area of the layer that has no entry in bad.gal", "  id c7"}},
      {"unknown",
       galtext(renamed, "16"),
       "",
       5,
       {"1 row with an id that is not in the layer", ", id x9",
        "an area of the layer that has no entry in bad.gal", "  id c9"}},
      {"neighbour",
       galtext(strange, "16"),
       "",
       5,
       {"a neighbour id that is not in the layer", "neighbour zz of c4"}},
      {"oneway",
       galtext(oneway, "16"),
       "",
       2,
       {"1 row with a pair listed one way only", ": c0 lists c10, line", "does not list c0"}},
      {"badline", "16\nc0 two\n", "", 2, {"bad.gal line 2: expected \"id k\""}},
      {"badheader", "sixteen areas\n", "", 2, {"bad.gal line 1: the header is not"}},
      {"shortlist", "16\nc0 3\nc1 c4\n", "", 2, {"bad.gal line 3, id c0: 2 ids, not 3"}},
      {"none", "", "", 2, {"the neighbour file bad.gal is empty"}},
      {"snap", galtext(nb, "16"), "--snap 10", 1, {"--snap joins areas by distance; with --neighbours"}},
      {"contiguity", galtext(nb, "16"), "--contiguity rook", 1, {"--contiguity excludes --neighbours"}},
  };
  for (const Case& c : cases) {
    qvdriver::writefile(g.box.dir / "bad.gal", c.gal);
    Outcome r = runin(g.box, g.run("--neighbours bad.gal " + c.options, "out-" + c.name));
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    for (const std::string& m : c.messages)
      EXPECT_NE(r.err.find(m), std::string::npos) << c.name << ": " << m << "\n" << r.err;
    // A refused run must leave no output directory behind.
    EXPECT_FALSE(fs::exists(g.box.dir / ("out-" + c.name))) << c.name;
  }
  // Option errors that need no GAL file end with 1, while a neighbour file that cannot be opened
  // ends with 2.
  Outcome r = runin(g.box, g.run("--contiguity rook --snap 10", "out"));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("it goes with queen contiguity"), std::string::npos) << r.err;
  r = runin(g.box, g.run("--contiguity bishop", "out"));
  EXPECT_EQ(r.code, 1);
  r = runin(g.box, g.run("--neighbours nowhere.gal", "out"));
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("cannot open the neighbour file nowhere.gal"), std::string::npos) << r.err;
}

}  // namespace
