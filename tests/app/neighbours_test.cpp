// The neighbour file (NEIGHBOURS) in place of the matrix file: the same run
// gives byte for byte the same outputs, apart from the lines that name the
// adjacency file; and its failures reach the console with their codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "qvrun.h"

namespace {

namespace fs = std::filesystem;
using qvdriver::Outcome;
using qvdriver::readfile;
using qvdriver::Sandbox;

const fs::path kNC = fs::path(QORVEX_SOURCE_DIR) / "examples" / "nc-sids";
// The order matters: runwith stores the texts in this order, and expectsame picks the report,
// lambda.txt and edge.txt by the indexes 0, 2 and 4.
const char* const kOutputs[] = {"results.txt", "results.txt.clt", "lambda.txt", "node.txt", "edge.txt"};

// Clock lines differ from run to run.
std::string masked(const std::string& text) {
  // The match stops before a carriage return or line feed, so only the clock value goes; the label
  // and the line ending stay and are still compared.
  static const std::regex clock(
      "(Program run on: |Program completed  : |Total Running Time : |Completed in )[^\r\n]*");
  return std::regex_replace(text, clock, "$1");
}

struct Run {
  Outcome outcome;
  std::vector<std::string> outputs;
};

// One run with the given inputs and parameter file.
Run runwith(const std::map<std::string, std::string>& inputs, const std::string& params) {
  Sandbox box;
  box.putfiles(inputs);
  box.put("params.txt", params);
  Run r;
  r.outcome = box.run();
  for (const char* name : kOutputs) r.outputs.push_back(masked(readfile(box.dir / name)));
  r.outcome.out = masked(r.outcome.out);
  return r;
}

// Runs the same study in two separate sandboxes and derives the expected neighbour run from the
// matrix run by rewriting the adjacency line. The common text must end with a line feed, because
// the adjacency settings are appended directly to it. A failed ASSERT here leaves only this
// function, so a caller's loop goes on.
void expectsame(const std::map<std::string, std::string>& inputs, const std::string& common) {
  const Run matrix = runwith(inputs, common + "MATRIX=matrix.txt\n");
  // MATRIX still set (to a file that is not there): NEIGHBOURS decides.
  const Run gal = runwith(inputs, common + "MATRIX=absent.txt\nNEIGHBOURS=neighbours.gal\n");
  ASSERT_EQ(matrix.outcome.code, 0) << matrix.outcome.out;
  ASSERT_EQ(gal.outcome.code, 0) << gal.outcome.out;
  EXPECT_EQ(gal.outcome.out,
            std::regex_replace(matrix.outcome.out, std::regex(" Matrix file \\[matrix.txt\\]"),
                               " Neighbour file [neighbours.gal]"));
  EXPECT_EQ(gal.outcome.err, matrix.outcome.err);
  // regex_replace returns its input unchanged when nothing matches, so the line and its CR LF
  // ending are established before the comparison below relies on rewriting it.
  EXPECT_NE(matrix.outputs[0].find("  Matrix File:      matrix.txt\r\n"), std::string::npos);
  EXPECT_EQ(gal.outputs[0],
            std::regex_replace(matrix.outputs[0], std::regex("  Matrix File:      matrix.txt"),
                               "  Neighbour File:   neighbours.gal"));
  // Two empty texts would also compare equal, so these outputs must hold something for the loop
  // below to mean anything.
  EXPECT_FALSE(matrix.outputs[2].empty());  // lambda.txt
  EXPECT_FALSE(matrix.outputs[4].empty());  // edge.txt
  // Starts at 1 because the report was compared above with its line rewritten; the other outputs
  // must match without any rewriting.
  for (size_t f = 1; f < matrix.outputs.size(); ++f)
    EXPECT_EQ(gal.outputs[f], matrix.outputs[f]) << kOutputs[f];
}

const std::string kMapFiles =
    "RESULTS=results.txt\nLAMBDAFILE=lambda.txt\nNODEFILE=node.txt\nEDGEFILE=edge.txt\n";

TEST(NeighbourFile, SameOutputsAsTheMatrixOnTheExample) {
  std::map<std::string, std::string> inputs;
  for (const char* name : {"expected.txt", "coords.txt", "matrix.txt", "neighbours.gal"})
    inputs[name] = readfile(kNC / name);
  for (const char* window : {"FLEXIBLE", "CIRCULAR"}) {
    SCOPED_TRACE(window);
    expectsame(inputs, "CASE=expected.txt\nCOORDINATES=coords.txt\n" + kMapFiles +
                           "SIMCOUNT=99\nCLUSTERSIZE=10\nSCANMETHOD=" + window + "\n");
  }
}

TEST(NeighbourFile, SameOutputsAsTheMatrixOnAGrid) {
  // A 9 x 9 queen grid in planar coordinates with a high-rate corner. The
  // neighbour file lists the areas and their neighbours in shuffled order.
  const int n = 9;
  // The fixed seed repeats the shuffles with a given standard library. Another library may order
  // them differently, which the test tolerates since it expects no particular order.
  std::mt19937 rng(15);
  std::string cases, coords, matrix;
  std::vector<std::vector<int>> nb(n * n);
  auto id = [](int k) { return "g" + std::to_string(k); };
  for (int k = 0; k < n * n; ++k) {
    const int r = k / n, c = k % n;
    // The nine corner areas get 9 cases, the others 2 to 4, while the last column cycles through 3
    // to 6. For example, k = 40 is row 4, column 4 and gives "g40 3 3".
    cases += id(k) + " " + std::to_string(r < 3 && c < 3 ? 9 : 2 + (k % 3)) + " " +
             std::to_string(3 + k % 4) + "\n";
    coords += id(k) + " " + std::to_string(r) + " " + std::to_string(c) + "\n";
    matrix += id(k);
    for (int j = 0; j < n * n; ++j) {
      // Row and column are compared separately because consecutive indexes can lie at opposite
      // edges: 8 is (0, 8) and 9 is (1, 0), so dc is -8 and they are not adjacent.
      const int dr = j / n - r, dc = j % n - c;
      const bool adjacent = j != k && dr >= -1 && dr <= 1 && dc >= -1 && dc <= 1;
      matrix += adjacent ? " 1" : " 0";
      // Filled from the same test as the matrix row, so both files describe one symmetric
      // adjacency.
      if (adjacent) nb[k].push_back(j);
    }
    matrix += "\n";
  }
  std::vector<int> order(n * n);
  for (int k = 0; k < n * n; ++k) order[k] = k;
  std::shuffle(order.begin(), order.end(), rng);
  std::string gal = "0 " + std::to_string(n * n) + " grid id\n";
  for (int k : order) {
    std::shuffle(nb[k].begin(), nb[k].end(), rng);
    // The count must equal the ids on the next line: corner g0 gives "g0 3", then g1, g9 and g10
    // in shuffled order.
    gal += id(k) + " " + std::to_string(nb[k].size()) + "\n";
    for (size_t t = 0; t < nb[k].size(); ++t) gal += (t ? " " : "") + id(nb[k][t]);
    gal += "\n";
  }
  const std::map<std::string, std::string> inputs = {
      {"cases.txt", cases}, {"coords.txt", coords}, {"matrix.txt", matrix}, {"neighbours.gal", gal}};
  expectsame(inputs, "CASE=cases.txt\nCOORDINATES=coords.txt\n" + kMapFiles +
                         "SIMCOUNT=49\nCLUSTERSIZE=6\nCARTESIAN=1\nRANTYPE=POISSON\n");
}

TEST(NeighbourFile, FailuresReachTheConsole) {
  const std::string echoend = "\nInitializing...\n";
  const std::map<std::string, std::string> inputs = {{"cases.txt", "A 1 1\nB 2 1\n"},
                                                     {"coords.txt", "A 0 0\nB 0 1\n"}};
  const std::string params = "CASE=cases.txt\nCOORDINATES=coords.txt\nRESULTS=r.txt\nEDGEFILE=e.txt\n";
  // In the asymmetric row A lists B while B declares 0 neighbours; in the unknown row A lists C,
  // which the case file does not have.
  struct Case {
    const char* what;
    std::string gal;  // empty: no file
    int code;
    std::string tail;
  } rows[] = {
      {"no such file", "", 6, "ErrFile neighbours.gal."},
      {"asymmetric pair", "2\nA 1\nB\nB 0\n", 6, "ErrFile4 -- A lists B but not the reverse"},
      {"unknown id", "2\nA 1\nC\n", 14, "ErrFile4ID -- unknown id C"},
  };
  for (const Case& c : rows) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.putfiles(inputs);
    // The parameter file names neighbours.gal even when it is not written, which is how the first
    // row gets its missing file.
    if (!c.gal.empty()) box.put("neighbours.gal", c.gal);
    box.put("params.txt", params + "NEIGHBOURS=neighbours.gal\n");
    const Outcome r = box.run();
    EXPECT_EQ(r.code, c.code);
    // Without this check a shorter output would wrap the unsigned subtraction below and make
    // substr throw.
    ASSERT_GE(r.out.size(), c.tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail);
    // The settings echo must name the neighbour file even in a run that fails.
    EXPECT_NE(r.out.find(" Neighbour file [neighbours.gal].\n"), std::string::npos);
  }
}

}  // namespace
