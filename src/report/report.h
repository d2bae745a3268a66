// The report of a run as an observer of the engine: the results report, the
// cluster list and the map files, written as the passes report their results.
#pragma once

#include <ctime>

#include "core/config.h"
#include "core/settings.h"
#include "core/textio.h"
#include "engine/engine.h"
#include "engine/power.h"
#include "study/study.h"

namespace qv {

// The output files of the run, opened at its start (the NODEFILE and the
// LAMBDAFILE only when LAMBDAFILE is set) and given their names together when
// it has completed.
struct RunFiles {
  TextWriter results;
  TextWriter clt;
  TextWriter edge;
  TextWriter node;
  TextWriter lambda;

  // Gives the files their names as one commit (see commitall), the report
  // last: when it has its name, so have the others.
  void commit() { commitall({&clt, &edge, &node, &lambda, &results}); }
};

// Writes the report into open files. The settings, the study and the files
// must outlive the observer.
struct ReportWriter {
  const RunSettings& settings;
  const Config& config;
  const Study& study;
  RunFiles& files;
  std::time_t starttime;
  std::time_t endtime = 0;  // set when the closing sections are written (onfinish)
  // A power run: the closing sections stop after the critical values, and the
  // caller ends the report with close() once the power evaluation is done.
  bool holdclosing = false;

  // The observer that writes the report: the map files and the opening
  // sections after pass 0, the secondary heading when pass 1 begins, a block
  // (or a line) per pass, the closing sections at the end.
  RunObserver observer();

  // With holdclosing: the power section (when `power` is set), then the
  // parameter settings and completion lines; takes endtime.
  void close(const PowerResult* power);
};

}  // namespace qv
