// qorvex-mpi under mpirun against qorvex with one thread: the same console
// output and the same files, byte for byte, for any number of ranks and of
// threads per rank; and the failures of a run over several processes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mirrored.h"

namespace {

using namespace qvmirrored;

std::string mpirun(int ranks) {
  return "mpirun -np " + std::to_string(ranks) + " --oversubscribe --allow-run-as-root '" QORVEX_MPI_BIN "'";
}

TEST(Mpi, OutputIsTheSameForAnyRankAndThreadCount) {
  // Up to two threads per rank, whatever the machine has.
  setenv("QORVEX_HARDWARE_THREADS", "2", 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Map m = mirroredmap(6, 7, c.base, c.hot, c.weight, c.binomial);
    const auto inputs = files(m, c.params);
    const auto one = run(inputs, 1);
    ASSERT_EQ(one.at("<exit>"), "0") << one.at("<stdout>");
    for (int ranks : {2, 3}) {
      for (int threads : {1, 2}) {
        const auto many = run(inputs, threads, mpirun(ranks));
        ASSERT_EQ(many.size(), one.size()) << ranks << " ranks, " << threads << " threads";
        for (const auto& [name, text] : one) {
          EXPECT_EQ(many.at(name), text) << name << " with " << ranks << " ranks, " << threads << " threads";
        }
      }
    }
  }
}

// An input error that every rank meets, and an output file that rank 0 alone
// cannot create: the same exit code and console output as qorvex, the message
// once (mpirun adds its own lines about the failed job on stderr), no output.
TEST(Mpi, FailuresBeforeTheScanEndEveryRankWithTheSameCode) {
  struct Failure {
    const char* name;
    const char* change;  // appended to the parameter file: a later line wins
    int code;
  };
  const Failure table[] = {
      {"missing case file", "CASE=nothere.txt\n", 3},
      {"results in a missing folder", "RESULTS=nofolder/results.txt\n", 7},
  };
  const Map m = mirroredmap(6, 7, 2, 9, 0, false);
  auto inputs = files(m, "SCANMETHOD=FLEXIBLE\nCLUSTERSIZE=6\nSIMCOUNT=99\n");
  for (const Failure& f : table) {
    SCOPED_TRACE(f.name);
    auto changed = inputs;
    changed["params.txt"] += f.change;
    const auto one = run(changed, 1);
    ASSERT_EQ(one.at("<exit>"), std::to_string(f.code)) << one.at("<stdout>") << one.at("<stderr>");
    for (int ranks : {2, 3}) {
      const auto many = run(changed, 1, mpirun(ranks));
      EXPECT_EQ(many.at("<exit>"), one.at("<exit>")) << ranks << " ranks";
      EXPECT_EQ(many.at("<stdout>"), one.at("<stdout>")) << ranks << " ranks";
      const std::string& err = many.at("<stderr>");
      EXPECT_EQ(err.substr(0, one.at("<stderr>").size()), one.at("<stderr>"));
      EXPECT_EQ(many.size(), one.size()) << "files written";
    }
  }
}

// More ranks than data sets (SIMCOUNT + 1): the ranks without replicates of
// their own still take part in every exchange, and rank 0 still scans the
// observed data.
TEST(Mpi, MoreRanksThanDataSetsGiveTheSameOutput) {
  struct Split {
    int simcount;
    int ranks;
    int threads;
  };
  const Split splits[] = {{0, 2, 1}, {0, 3, 1}, {1, 3, 1}, {1, 4, 2}, {2, 5, 1}, {3, 5, 1}};
  setenv("QORVEX_HARDWARE_THREADS", "2", 1);
  for (const Case& c : {kCases[0], kCases[2], kCases[6]}) {
    const Map m = mirroredmap(6, 7, c.base, c.hot, c.weight, c.binomial);
    for (const Split& s : splits) {
      SCOPED_TRACE(std::string(c.name) + ", SIMCOUNT " + std::to_string(s.simcount) + ", " +
                   std::to_string(s.ranks) + " ranks");
      // A later line of the parameter file wins.
      const auto inputs = files(m, std::string(c.params) + "SIMCOUNT=" + std::to_string(s.simcount) + "\n");
      const auto one = run(inputs, 1);
      ASSERT_EQ(one.at("<exit>"), "0") << one.at("<stdout>");
      ASSERT_NE(one.at("results.txt").find("MOST LIKELY CLUSTER"), std::string::npos);
      const auto many = run(inputs, s.threads, mpirun(s.ranks));
      ASSERT_EQ(many.size(), one.size());
      for (const auto& [name, text] : one) EXPECT_EQ(many.at(name), text) << name;
    }
  }
}

// One rank given other settings or inputs (a launch of several programs, each
// with its own parameter file), or meeting an input error alone: rank 0 prints
// one message after the settings echo, every rank ends with its code before
// any size-dependent exchange, and nothing is written.
TEST(Mpi, RanksThatReadDifferentInputsAreRefused) {
  struct Difference {
    const char* change;  // appended to rank 2's parameter file
    const char* message;
    int code;
  };
  const Difference table[] = {
      {"SIMCOUNT=100\n", "ranks read different inputs: rank 2's settings differ", 1},
      {"CLUSTERSIZE=5\n", "ranks read different inputs: rank 2's settings differ", 1},
      {"MODEL=BINOMIAL\n", "ranks read different inputs: rank 2's settings differ", 1},
      {"CASE=cases2.txt\n", "ranks read different inputs: rank 2's case file differs", 3},
      {"COORDINATES=coords2.txt\n", "ranks read different inputs: rank 2's coordinates file differs", 5},
      {"MATRIX=matrix2.txt\n", "ranks read different inputs: rank 2's matrix file differs", 6},
      // Same bytes under another name: no difference.
      {"CASE=same.txt\n", nullptr, 0},
      // Input errors that rank 2 alone meets.
      {"CASE=nothere.txt\n", "rank 2: ErrFile nothere.txt.", 3},
      {"SIMCOUNT=-1\n", "rank 2: SIMCOUNT is negative!", 1},
  };
  const Map m = mirroredmap(6, 7, 2, 9, 0, false);
  auto inputs = files(m, "SCANMETHOD=FLEXIBLE\nCLUSTERSIZE=6\nSIMCOUNT=99\nTHREADS=1\n");
  const Map other = mirroredmap(6, 7, 2, 8, 0, false);
  const auto otherfiles = files(other, "");
  inputs["cases2.txt"] = otherfiles.at("cases.txt");
  inputs["same.txt"] = inputs.at("cases.txt");
  inputs["coords2.txt"] = inputs.at("coords.txt") + "extra 1 1\n";
  inputs["matrix2.txt"] = inputs.at("matrix.txt") + "\n";
  const auto one = run(inputs, 1);
  ASSERT_EQ(one.at("<exit>"), "0");
  for (const Difference& d : table) {
    SCOPED_TRACE(d.change);
    qvdriver::Sandbox box;
    box.putfiles(inputs);
    box.put("other.txt", inputs.at("params.txt") + d.change);
    const std::string bin = "'" QORVEX_MPI_BIN "'";
    const qvdriver::Outcome o = box.exec("mpirun --oversubscribe --allow-run-as-root -np 2 " + bin +
                                         " /params.txt : -np 1 " + bin + " /other.txt");
    EXPECT_EQ(o.code, d.code) << o.out << o.err;
    EXPECT_EQ(o.err.find("MPI_ERR"), std::string::npos) << o.err;
    size_t written = 0;
    for (const auto& entry : std::filesystem::directory_iterator(box.dir))
      written +=
          inputs.count(entry.path().filename().string()) == 0 && entry.path().filename() != "other.txt";
    if (!d.message) {
      EXPECT_EQ(mask(o.out), one.at("<stdout>"));
      EXPECT_EQ(written, one.size() - 3);
      continue;
    }
    EXPECT_EQ(written, 0u) << "nothing may be written";
    // The echo and the start of the scan as qorvex prints them, then the message once.
    const std::string& out = o.out;
    const std::string calc = "<ctrl-C> to terminate\n";
    const size_t at = out.find(calc);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at + calc.size()), d.message);
  }
}

// A rank killed during the run: mpirun ends the job with a non-zero code and
// the output files from before are neither replaced nor joined by others.
TEST(Mpi, ARankThatDiesLeavesTheOutputsAsTheyWere) {
  const Map m = mirroredmap(9, 10, 2, 9, 0, false);
  auto inputs = files(m, "SCANMETHOD=FLEXIBLE\nCLUSTERSIZE=20\nSIMCOUNT=999\n");
  inputs["params.txt"] += "THREADS=1\n";
  qvdriver::Sandbox box;
  box.putfiles(inputs);
  const char* outputs[] = {"results.txt", "results.txt.clt", "lambda.txt", "node.txt", "edge.txt"};
  for (const char* name : outputs) box.put(name, "from before\n");
  // The full search, so that the scan is still running when the rank dies.
  setenv("QORVEX_SEARCH", "full", 1);
  // Rank 1 is the child of mpirun whose environment says so; it is killed a
  // second after it appears, while the scan runs.
  const qvdriver::Outcome o =
      box.exec("{ " + mpirun(2) +
               " /params.txt & job=$!; killed=0;"
               " for i in $(seq 300); do"
               "  for p in $(pgrep -P $job); do"
               "   if tr '\\0' '\\n' </proc/$p/environ 2>/dev/null | grep -qx OMPI_COMM_WORLD_RANK=1; then"
               "    sleep 1; kill -9 $p && killed=1; break 2; fi;"
               "  done; sleep 0.05;"
               " done; wait $job; code=$?; echo killed=$killed >&2; exit $code; }");
  unsetenv("QORVEX_SEARCH");
  EXPECT_NE(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.err.find("killed=1"), std::string::npos) << o.err;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(box.dir)) {
    ++files;
    (void)entry;
  }
  EXPECT_EQ(files, inputs.size() + std::size(outputs))
      << "no file may be left besides the inputs and outputs";
  for (const char* name : outputs) EXPECT_EQ(qvdriver::readfile(box.dir / name), "from before\n") << name;
}

}  // namespace
