// The memory a run takes, through the real program under address-space limits
// (ulimit -v): every limit gives a completed run, with the same outputs, or
// "ErrMemory -- " and a name with code 1 and no output; a table the run never
// uses does not count; the readers that stream their files need memory for
// the study, not for the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "qvrun.h"

namespace {

namespace fs = std::filesystem;
using qvdriver::Outcome;
using qvdriver::readfile;
using qvdriver::Sandbox;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShadowMemory = true;  // far beyond any limit set here
#else
constexpr bool kShadowMemory = false;
#endif

const fs::path kNC = fs::path(QORVEX_SOURCE_DIR) / "examples" / "nc-sids";

std::string masked(const std::string& text) {
  static const std::regex clock(
      "(Program run on: |Program completed  : |Total Running Time : |Completed in )[^\r\n]*");
  return std::regex_replace(text, clock, "$1");
}

// Standard output and every file the run left besides its inputs.
std::map<std::string, std::string> outputs(const Sandbox& box, const Outcome& o,
                                           const std::map<std::string, std::string>& inputs) {
  std::map<std::string, std::string> all{{"<stdout>", masked(o.out)}};
  for (const auto& entry : fs::directory_iterator(box.dir)) {
    const std::string name = entry.path().filename().string();
    if (!inputs.count(name)) all[name] = masked(readfile(entry.path()));
  }
  return all;
}

// The message a run ends with after its last line feed.
std::string lastline(const std::string& out) { return out.substr(out.rfind('\n') + 1); }

// Two threads under a ladder of limits, from too little for the tables to
// plenty: each run completes with the unlimited run's outputs or names the
// memory it lacked; and wherever one thread completes, two do (a thread's
// state and replay record are taken before the scan, inside the budget).
// The full search, whose tables hold a row per replicate; the pruned search,
// which keeps one row, completes at the lowest limit where the full one does not.
TEST(MemoryLimits, EveryLimitCompletesOrNamesTheMemory) {
  if (kShadowMemory)
    GTEST_SKIP() << "an address-space limit and a sanitizer's shadow memory exclude each other";
  std::map<std::string, std::string> inputs;
  for (const char* name : {"expected.txt", "coords.txt", "matrix.txt"}) inputs[name] = readfile(kNC / name);
  const std::string params =
      "CASE=expected.txt\nCOORDINATES=coords.txt\nMATRIX=matrix.txt\nRESULTS=results.txt\n"
      "LAMBDAFILE=lambda.txt\nNODEFILE=node.txt\nEDGEFILE=edge.txt\nCLUSTERSIZE=8\nSIMCOUNT=999\n";
  auto runat = [&](int threads, const std::string& limit, const char* search = "full") {
    Sandbox box;
    box.putfiles(inputs);
    auto withparams = inputs;
    withparams["params.txt"] = params + "THREADS=" + std::to_string(threads) + "\n";
    box.putfiles(withparams);
    const Outcome o = box.run("/params.txt", std::string("export QORVEX_SEARCH=") + search +
                                                 "; QORVEX_HARDWARE_THREADS=2 " + limit);
    return std::make_pair(o.code, outputs(box, o, withparams));
  };
  const auto [code, reference] = runat(2, "");
  ASSERT_EQ(code, 0) << reference.at("<stdout>");
  int completed = 0, refused = 0, lowest = 0;
  for (int kb = 8000; kb <= 64000; kb += 2800) {
    const std::string limit = "ulimit -v " + std::to_string(kb) + " &&";
    SCOPED_TRACE(limit);
    const auto [one, oneout] = runat(1, limit);
    const auto [two, twoout] = runat(2, limit);
    for (const auto& [c, out] : {std::make_pair(one, oneout), std::make_pair(two, twoout)}) {
      if (c == 0) {
        EXPECT_EQ(out, reference);
        continue;
      }
      EXPECT_EQ(c, 1);
      EXPECT_TRUE(
          std::regex_match(lastline(out.at("<stdout>")), std::regex("ErrMemory --? [A-Za-z_\\[\\]0-9]+")))
          << out.at("<stdout>");
      EXPECT_EQ(out.size(), 1u) << "no output file";
    }
    if (one == 0) {
      EXPECT_EQ(two, 0) << "one thread completes, two do not";
    }
    completed += two == 0;
    refused += two != 0;
    if (two != 0) lowest = kb;
  }
  // The ladder spans both outcomes.
  EXPECT_GT(completed, 0);
  EXPECT_GT(refused, 0);
  const std::string limit = "ulimit -v " + std::to_string(lowest) + " &&";
  for (int threads : {1, 2}) {
    const auto [c, out] = runat(threads, limit, "pruned");
    EXPECT_EQ(c, 0) << limit << " " << out.at("<stdout>");
    EXPECT_EQ(out, reference) << limit;
  }
}

// Input files far larger than the memory: a matrix file of NUL bytes (one
// endless token), a neighbour file whose list line holds ten million ids, and
// one whose id is longer than any name. Each is read in the memory of its
// study and ends as its contract says.
TEST(MemoryLimits, StreamedReadersNeedTheStudysMemoryNotTheFiles) {
  if (kShadowMemory)
    GTEST_SKIP() << "an address-space limit and a sanitizer's shadow memory exclude each other";
  const std::string common =
      "CASE=cases.txt\nCOORDINATES=coords.txt\nRESULTS=results.txt\nEDGEFILE=edge.txt\nCARTESIAN=1\n"
      "CLUSTERSIZE=2\nSIMCOUNT=9\n";
  std::string ids;
  for (int k = 0; k < 10000000; ++k) ids += "B ";
  struct Case {
    const char* what;
    std::string name;  // the adjacency file
    std::string text;
    int code;
    std::string message;  // the end of standard output
  } cases[] = {
      {"a matrix file of 200 MB of NUL bytes", "MATRIX=m.txt", std::string(200000000, '\0'), 6,
       "Initializing...\n"},
      {"a list line of ten million ids", "NEIGHBOURS=n.gal",
       "4\nA 10000000\n" + ids + "\nB 2\nA C\nC 2\nB D\nD 1\nC\n", 0, "Completed in "},
      {"an id of 50 MB", "NEIGHBOURS=n.gal", "4\nA 1\n" + std::string(50000000, 'B'), 14,
       "ErrFile4ID -- line 3 of n.gal: an id longer than 127 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.put("cases.txt", "A 5 1\nB 1 1\nC 1 1\nD 1 1\n");
    box.put("coords.txt", "A 0 0\nB 0 1\nC 0 2\nD 0 3\n");
    box.put("params.txt", common + c.name + "\n");
    box.put(c.name.substr(c.name.find('=') + 1), c.text);
    const Outcome r = box.run("/params.txt", "ulimit -v 60000 &&");
    EXPECT_EQ(r.code, c.code) << r.out;
    const std::string out = masked(r.out);
    if (c.code == 0) {
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    } else {
      ASSERT_GE(out.size(), c.message.size());
      EXPECT_EQ(out.substr(out.size() - c.message.size()), c.message);
    }
  }
}

}  // namespace
