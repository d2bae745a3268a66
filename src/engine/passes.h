// The cluster passes: the most likely cluster with the replicate maxima, then
// the secondary clusters, with every line of the report and the map files.
#pragma once

#include <ctime>

#include "study/study.h"
#include "core/textio.h"
#include "core/settings.h"
#include "engine/evaluate.h"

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

  // Finishes every file, then gives each its final name.
  void commit() {
    for (TextWriter* w : {&results, &clt, &edge, &node, &lambda}) w->finish();
    for (TextWriter* w : {&results, &clt, &edge, &node, &lambda}) w->commit();
  }
};

// Runs the passes; writes the report's closing sections and returns endtime.
std::time_t runpasses(const RunSettings& settings, Study& study, EvalTables& tables, RunFiles& files,
                      std::time_t starttime);

}  // namespace qv
