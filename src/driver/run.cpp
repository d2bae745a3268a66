// The run order of qorvex and its exit code.
#include "driver/run.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "data/study.h"
#include "data/textio.h"
#include "driver/fail.h"
#include "driver/params.h"
#include "driver/settings.h"
#include "report/passes.h"
#include "scan/evaluate.h"
#include "scan/likelihood.h"

namespace {

int run(int argc, char** argv, std::time_t starttime) {
  using namespace qv;

  // An empty argument also lands here, since its first character is the NUL. Showing the usage
  // text counts as success, with exit code 0.
  if (argc != 2 || argv[1][0] != '/') {
    std::printf("---------------------------\n");
    std::printf(" Quorvane ver.3.1.2\n");
    std::printf("---------------------------\n");
    std::printf("QORVEX /settingfile\n");
    return 0;
  }

  // Only the first slash is dropped: "/a.prm" opens "a.prm" in the current folder, and
  // "//tmp/a.prm" opens "/tmp/a.prm".
  std::optional<std::string> paramtext = readtextfile(std::string(argv[1] + 1));
  if (!paramtext) fail(2, "Cannot open the parameter file.");

  RunSettings settings;
  readparams(*paramtext, settings);
  // Releases the parameter text before the study is loaded.
  paramtext.reset();
  echosettings(settings);

  Study study;
  EvalTables tables;
  loadstudy(settings, study, tables);

  // The distance order of a centre; the scan keeps its own copy per search state.
  std::vector<int16_t> distorder;
  try {
    distorder.assign(static_cast<size_t>(study.N), 0);
  } catch (const std::bad_alloc&) {
    // Caught here so that this table ends the run with -1, which becomes 255; a bad_alloc that
    // leaves run() gives 1.
    fail(-1);
  }

  std::printf("\n--  CALCULATING  --\n");
  std::printf("<ctrl-C> to terminate\n");

  RunFiles files;
  // Each output file has its own exit code and no message.
  if (!files.results.open(settings.RESULTS)) fail(7);
  if (!files.clt.open(settings.cltfile)) fail(21);
  if (!files.edge.open(settings.EDGEFILE)) fail(22);

  if (settings.STATTYPE == 1) fillpv0(settings, study);

  std::time_t endtime = runpasses(settings, study, tables, files, starttime);

  std::printf("-----\n");
  std::printf("Completed in %d seconds.\n", static_cast<int>(endtime - starttime));

  files.results.close();
  files.clt.close();
  files.edge.close();
  files.node.close();
  return 0;
}

// A process status keeps only the low 8 bits, where -1 reads as 255; the other codes pass
// unchanged.
int exitstatus(int code) { return code == -1 ? 255 : code; }

}  // namespace

int runqorvex(int argc, char** argv) {
  // Taken before any work, so the reported seconds include reading the input.
  const std::time_t starttime = std::time(nullptr);
  try {
    return run(argc, argv, starttime);
  } catch (const qv::RunExit& e) {
    std::fflush(stdout);
    std::fflush(stderr);
    return exitstatus(e.code);
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fflush(stderr);
    return 1;
  }
}
