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
