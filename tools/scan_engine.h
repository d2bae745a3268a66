// qorvex-scan's one contact with the engine: a run of the parameter file that
// DIR/inputs holds, in process through the engine's library API, with its
// progress, its clusters and a flag that stops it.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace qvtools {

struct EngineProgress {
  // A pass begins: 0 is the Monte Carlo pass over `replicates` replicates,
  // 1, 2, ... the secondary passes over the observed data.
  std::function<void(int pass, int replicates)> onpass;
  // Pass 0: `begun` of its `total` centres have been taken up. Called from
  // one scan thread, not necessarily the caller's.
  std::function<void(int begun, int total)> oncentre;
  // true: the scan proper begins, and from now on `stop` ends it; false: it
  // has ended (or failed). The load step before it cannot be stopped.
  std::function<void(bool)> onstoppable;
};

// A cluster as the engine reports it.
struct EngineCluster {
  int number = 0;            // 1: the most likely cluster, 2, 3, ...: secondary clusters
  std::vector<int> members;  // positions in the coordinates file, in the report's order
  double statistic = 0;      // the log likelihood ratio
  long long rank = 0;        // Monte Carlo rank, 1 .. replicates + 1
  double p = 0;              // rank / (replicates + 1)
  double maxdistance = 0;    // the largest distance between two members (km, or plane units)
};

struct EngineResult {
  std::vector<EngineCluster> clusters;  // in report order
  std::vector<bool> excluded;           // per area: left out of the scan (no positive population)
};

// Runs the parameter file `params` in the folder `dir`: the settings and the
// three input files are read from there (file names in it are relative to
// that folder), and the report, the cluster list and the map files are
// written where it names them, byte for byte as qorvex writes them. A set
// `stop` ends the run before its next centre with a ToolError of code
// SCAN_EXIT_INTERRUPTED; any other failure of the engine is a ToolError of
// code SCAN_EXIT_ENGINE with the engine's message. Nothing is printed.
EngineResult runengine(const std::string& dir, const std::string& params, const EngineProgress& progress,
                       const std::atomic<bool>* stop);

}  // namespace qvtools
