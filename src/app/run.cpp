// The run order of qorvex and its exit code.
#include "app/run.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "study/study.h"
#include "core/textio.h"
#include "core/error.h"
#include "app/params.h"
#include "core/settings.h"
#include "engine/passes.h"
#include "engine/evaluate.h"
#include "engine/likelihood.h"

namespace {

// Opens an output file under its temporary name. A name that is already taken
// (the parameter file, an input, an output opened before) or a file that cannot
// be created ends the run with the file's code.
void openoutput(qv::TextWriter& writer, const std::optional<std::string>& name, int code,
                std::vector<std::string>& taken) {
  if (name) {
    for (const std::string& other : taken)
      if (qv::samefile(*name, other)) qv::failf(code, "Write Error -- %s", name->c_str());
  }
  if (!writer.open(name, code)) qv::fail(code);
  taken.push_back(*name);
}

int run(int argc, char** argv, std::time_t starttime) {
  using namespace qv;

  if (argc != 2 || argv[1][0] != '/') {
    std::printf("---------------------------\n");
    std::printf(" Quorvane ver.3.1.2\n");
    std::printf("---------------------------\n");
    std::printf("QORVEX /settingfile\n");
    return 0;
  }

  const std::string paramfile(argv[1] + 1);
  std::optional<std::string> paramtext = readtextfile(paramfile);
  if (!paramtext) fail(2, "Cannot open the parameter file.");

  RunSettings settings;
  readparams(*paramtext, settings);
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
    fail(-1);
  }

  std::printf("\n--  CALCULATING  --\n");
  std::printf("<ctrl-C> to terminate\n");

  // The outputs may name neither the parameter file, nor an input, nor another output.
  std::vector<std::string> taken{paramfile};
  for (const auto& input : {settings.CASE, settings.COORDINATES, settings.MATRIX, settings.NEIGHBOURS})
    if (input) taken.push_back(*input);
  RunFiles files;
  openoutput(files.results, settings.RESULTS, 7, taken);
  openoutput(files.clt, settings.cltfile, 21, taken);
  openoutput(files.edge, settings.EDGEFILE, 22, taken);
  if (settings.LAMBDAFILE) {
    openoutput(files.node, settings.NODEFILE, 23, taken);
    openoutput(files.lambda, settings.LAMBDAFILE, 20, taken);
  }

  if (settings.STATTYPE == 1) fillpv0(settings, study);

  std::time_t endtime = runpasses(settings, study, tables, files, starttime);
  files.commit();

  std::printf("-----\n");
  std::printf("Completed in %d seconds.\n", static_cast<int>(endtime - starttime));
  return 0;
}

int exitstatus(int code) { return code == -1 ? 255 : code; }

}  // namespace

int runqorvex(int argc, char** argv) {
  const std::time_t starttime = std::time(nullptr);
  // Stopped by SIGINT or SIGTERM, the run removes its temporary files first.
  qv::SignalCleanup cleanup;
  try {
    return run(argc, argv, starttime);
  } catch (const qv::RunExit& e) {
    qv::removetempfiles();
    std::fflush(stdout);
    std::fflush(stderr);
    return exitstatus(e.code);
  } catch (const std::bad_alloc&) {
    qv::removetempfiles();
    std::fflush(stdout);
    std::fflush(stderr);
    return 1;
  }
}
