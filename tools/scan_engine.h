// qorvex-scan's one contact with the engine: a run of its study as arrays, in
// process through the engine's session API, with its progress, its results
// and a flag that stops it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/power.h"
#include "study/input.h"

namespace qvtools {

struct WrittenInputs;

struct EngineProgress {
  // A pass begins: 0 is the Monte Carlo pass over `replicates` replicates,
  // 1, 2, ... the secondary passes over the observed data.
  std::function<void(int pass, int replicates)> onpass;
  // Pass 0: `begun` of its `total` centres have been taken up. Called from
  // one scan thread, not necessarily the caller's.
  std::function<void(int begun, int total)> oncentre;
  // Work finished in a pass (qv::WorkDone: replicates of the pruned search,
  // centres otherwise), from a scan thread, one call at a time.
  std::function<void(const qv::WorkDone&)> onwork;
  // true: the scan proper begins, and from now on `stop` ends it; false: it
  // has ended (or failed). The load step before it cannot be stopped.
  std::function<void(bool)> onstoppable;
};

// Runs the study `inputs.study` (the arrays that the files of DIR/inputs
// hold) with the settings of the parameter text `inputs.params`, in process
// through the engine's session API. The report, the cluster list and the map
// files are written where the settings name them (file names relative to
// `dir`), byte for byte as qorvex writes them from the files. A set `stop`
// ends the run before its next centre with a ToolError of code
// SCAN_EXIT_INTERRUPTED; any other failure of the engine is a ToolError of
// code SCAN_EXIT_ENGINE with the engine's message. Nothing is printed.
// The power evaluation of the study of `inputs` (engine/power.h) with the
// settings of its parameter text; failures as runengine's.
qv::PowerResult runpower(const WrittenInputs& inputs, const std::vector<double>& relativerisk, int sets,
                         const std::atomic<bool>* stop);

// power.csv in `folder`: one row, the powers, sensitivity and positive
// predictive value with their standard errors (empty where not defined).
void writepower(const qv::PowerResult& p, const std::filesystem::path& folder);

// The power evaluation's answer in one line ("power 0.69 at 0.05 (+/- 0.046) and ..."),
// as the console and summary.txt give it; appendpower() adds it to summary.txt.
std::string powertext(const qv::PowerResult& p);
void appendpower(const qv::PowerResult& p, const std::filesystem::path& summary);

qv::RunResult runengine(const std::string& dir, const WrittenInputs& inputs, const EngineProgress& progress,
                        const std::atomic<bool>* stop);

// True when the engine will search the windows of this run with its pruned
// search (the choice it makes by cost, with QORVEX_SEARCH from the
// environment): a count of windows then no longer tells the time.
// `alpha` is the restriction's threshold as the parameter text gives it (six
// significant digits), `tail` high, low or both; `totalcases` is the observed
// total, which every multinomial replicate keeps.
bool enginewillprune(bool binomial, bool circular, bool restricted, double alpha, const std::string& tail,
                     int maxareas, int replicates, long long totalcases);

}  // namespace qvtools
