// The run order of qorvex and its exit status: the one place where a failure's
// message is printed and its code becomes the exit status.
#include "app/run.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/environment.h"
#include "app/params.h"
#include "core/error.h"
#include "core/settings.h"
#include "core/textio.h"
#include "engine/engine.h"
#include "engine/power.h"
#include "report/report.h"
#include "study/riskfile.h"
#include "study/study.h"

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

int run(int argc, char** argv, std::time_t starttime, const DistributedRun* distributed) {
  using namespace qv;

  if (argc != 2 || argv[1][0] != '/') {
    std::printf("---------------------------\n");
    std::printf(" Quorvane ver.3.1.2\n");
    std::printf("---------------------------\n");
    std::printf("QORVEX /settingfile\n");
    return exitcode::Ok;
  }

  const std::string paramfile(argv[1] + 1);
  std::optional<std::string> paramtext = readtextfile(paramfile);
  if (!paramtext) fail(exitcode::ParamFile, "Cannot open the parameter file.");

  RunSettings settings;
  readparams(*paramtext, settings);
  paramtext.reset();
  if (distributed && distributed->onsettings) distributed->onsettings(settings);
  echosettings(settings);

  Study study;
  EvalTables tables;
  const RunObserver console = consoleobserver(study);
  // The replicates are drawn during pass 0 (by one scan thread while the
  // others scan), after the console has said that their generation is done.
  // The environment's options, read once: the search sizes the tables at
  // the load, the SIMD path and the thread cap serve the scan.
  Config options;
  environmentoptions(options);
  LoadOptions load;
  load.deferreplicates = true;
  load.prune = options.prune;
  load.forceprune = options.forceprune;
  Config config = loadstudy(settings, study, tables, console, load);
  config.simd = options.simd;
  config.hardwarethreads = options.hardwarethreads;
  // A power run reads its relative risks now, so that a bad file fails before the scan.
  std::vector<double> relativerisk;
  if (settings.POWERFILE) relativerisk = readriskfile(settings.POWERFILE, study, config.tail);

  std::printf("\n--  CALCULATING  --\n");
  std::printf("<ctrl-C> to terminate\n");

  const bool writes = !distributed || distributed->split.rank == 0;
  if (!writes) {
    // Another rank of a run over several processes: it scans its share only.
    if (distributed->beforescan) distributed->beforescan();
    runscan(config, study, tables, console, nullptr, &distributed->split);
    if (distributed->afterscan) distributed->afterscan();
    return exitcode::Ok;
  }

  // The outputs may name neither the parameter file, nor an input, nor another output.
  std::vector<std::string> taken{paramfile};
  for (const auto& input : {settings.CASE, settings.COORDINATES, settings.MATRIX, settings.NEIGHBOURS})
    if (input) taken.push_back(*input);
  RunFiles files;
  openoutput(files.results, settings.RESULTS, exitcode::Results, taken);
  openoutput(files.clt, settings.cltfile, exitcode::ClusterList, taken);
  openoutput(files.edge, settings.EDGEFILE, exitcode::EdgeFile, taken);
  if (settings.LAMBDAFILE) {
    openoutput(files.node, settings.NODEFILE, exitcode::NodeFile, taken);
    openoutput(files.lambda, settings.LAMBDAFILE, exitcode::LambdaFile, taken);
  }

  // The console first: each pass's lines come before what it writes to the files.
  ReportWriter report{settings, config, study, files, starttime};
  report.holdclosing = settings.POWERFILE.has_value();
  if (distributed && distributed->beforescan) distributed->beforescan();
  const RunResult null = runscan(config, study, tables, chain(console, report.observer()), nullptr,
                                 distributed ? &distributed->split : nullptr);
  if (distributed && distributed->afterscan) distributed->afterscan();
  if (report.holdclosing) {
    // The power evaluation against this run's critical values, scanned by
    // this process alone (every other rank of a distributed run has ended).
    // The run's evaluation tables are done with: their memory goes first.
    tables = EvalTables{};
    std::printf("*** SCANNING %d DATA SETS UNDER THE RELATIVE RISKS ***\n", settings.POWERSETS);
    const PowerResult power = poweralternatives(
        study, config, load, null, relativerisk, settings.POWERSETS, nullptr, [](int32_t set) {
          std::printf(set == 0 ? "Scanning data sets %d" : ", %d", set + 1);
          std::fflush(stdout);
        });
    std::printf("\n");
    report.close(&power);
  }
  files.commit();

  std::printf("-----\n");
  std::printf("Completed in %d seconds.\n", static_cast<int>(report.endtime - starttime));
  return exitcode::Ok;
}

// The one place where a failure becomes output and an exit status: prints its
// message as it is where it belongs, flushes both streams and returns the exit
// code qorvex has always given it (a kind spans several codes: an input
// failure's code names the file).
int failurestatus(const qv::Error& e) {
  if (e.stream == qv::Stream::Out) {
    std::fputs(e.message.c_str(), stdout);
  } else {
    std::fflush(stdout);
    std::fputs(e.message.c_str(), stderr);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return e.code;
}

// Ends the run after a failure: the temporary files removed, the message
// printed (or handed to the other ranks), the code returned.
int failed(const qv::RunError& e, const DistributedRun* distributed) {
  qv::removetempfiles();
  if (!(distributed && distributed->onfailure && distributed->onfailure(e))) failurestatus(e);
  return e.code;
}

}  // namespace

int runqorvex(int argc, char** argv, const DistributedRun* distributed) {
  const std::time_t starttime = std::time(nullptr);
  // Stopped by SIGINT, SIGTERM or SIGHUP before the commit, the run removes its
  // temporary files first; from the commit on, it completes.
  qv::SignalCleanup cleanup;
  try {
    return run(argc, argv, starttime, distributed);
  } catch (const qv::Error& e) {
    return failed(e, distributed);
  } catch (const std::bad_alloc&) {
    // Memory that a table of its own name did not catch.
    return failed(qv::Error(qv::ErrorKind::Memory, qv::exitcode::Memory, "ErrMemory -- run"), distributed);
  }
}
