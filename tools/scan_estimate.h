// How many windows a scan forms, and how long it will take, before it runs.
//
// The flexible scan's windows around a centre are the connected sets of
// usable areas that hold the centre, lie among the CLUSTERSIZE nearest usable
// areas and have at most CLUSTERSIZE members. Their number is counted exactly
// when the search tree is small, and otherwise estimated without bias by
// random root-to-leaf probes of that tree (the product of the branching
// factors met on the way down, averaged over the probes). The circular scan
// forms at most CLUSTERSIZE windows per centre.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace qvtools {

// The areas as the scan sees them.
struct WindowGraph {
  std::vector<std::vector<int>> neighbours;
  std::vector<double> first, second;  // latitude/longitude degrees, or planar y/x
  std::vector<char> usable;           // 0: excluded (no population), never in a window
  bool planar = false;
};

struct WindowCount {
  double windows = 0;   // per pass over the observed data
  double stderror = 0;  // standard error of `windows` (0 when exact)
  bool exact = true;
};

// Windows around one centre among `allowed` areas (the centre included), up
// to `limit` members. Counts exactly when the tree has at most `budget`
// nodes; otherwise averages `probes` random probes. With `keep` below 1, each
// area other than the centre takes part with that probability, drawn anew for
// each probe (the expected count of a search whose areas pass a random gate);
// that count is always sampled.
WindowCount centrewindows(const std::vector<std::vector<int>>& neighbours, const std::vector<char>& allowed,
                          int centre, int limit, long long budget, int probes, double keep,
                          std::mt19937_64& rng);

// The CLUSTERSIZE nearest usable areas of a centre (the centre first),
// nearest first, ties in position order.
std::vector<int> candidates(const WindowGraph& g, int centre, int clustersize);

struct ScanShape {
  int clustersize = 15;
  bool circular = false;
  bool restricted = false;
  double alpha = 0.2;
  int replicates = 999;
};

// The windows of one pass over all usable centres. With more than
// `maxcentres` centres, a random sample of them stands for the rest (the
// standard error then includes the sampling of centres). A budget of 0
// shares 2e7 tree nodes among the centres for the exact counts.
WindowCount countwindows(const WindowGraph& g, const ScanShape& shape, uint64_t seed, int maxcentres = 1000,
                         long long budget = 0, int probes = 1000);

// Window-and-replicate evaluations of the whole run: the Monte Carlo pass
// over every replicate plus the secondary passes over the observed data.
// With restriction, each replicate searches only from the centres and
// through the areas that pass its gate (about a share ALPHA of them under the
// null hypothesis).
struct RunEstimate {
  WindowCount perpass;
  double evaluations = 0;
  double seconds = 0;
};

// The evaluations per second of one thread: a conservative figure for the
// table updates of this machine's benchmark.
constexpr double kEvaluationsPerSecond = 2e8;

RunEstimate estimaterun(const WindowGraph& g, const ScanShape& shape, int threads, uint64_t seed);

}  // namespace qvtools
