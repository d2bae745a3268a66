// The cluster passes: the most likely cluster with the replicate maxima, then
// the secondary clusters, with every line of the report and the map files.
#pragma once

#include <ctime>

#include "data/study.h"
#include "data/textio.h"
#include "driver/settings.h"
#include "scan/evaluate.h"

namespace qv {

// The output streams that stay open for the whole run.
struct RunFiles {
  TextWriter results;
  TextWriter clt;
  TextWriter edge;
  TextWriter node;  // opened by the passes when LAMBDAFILE is set
};

// Runs the passes; writes the report's closing sections and returns endtime.
std::time_t runpasses(const RunSettings& settings, Study& study, EvalTables& tables, RunFiles& files,
                      std::time_t starttime);

}  // namespace qv
