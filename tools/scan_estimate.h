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
#include <string>
#include <vector>

#include "engine/engine.h"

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

// The time of a run from its first seconds: what the engine has reported of
// pass 0 so far (qv::WorkDone), timed by the caller. Times are seconds since
// the engine run began.
struct RunSample {
  double now = 0;
  double passzero = -1;  // when pass 0 began; -1: not yet
  double cpu = 0;        // processor seconds of every thread since pass 0 began
  qv::WorkDone work;     // the last report of pass 0 (done and evaluations 0: none yet)
  double worktime = 0;   // when it came
  qv::WorkDone first;    // the first report of pass 0
  double firsttime = 0;  // when it came
  int reports = 0;       // reports of pass 0 so far
  double spread = 0;     // coefficient of variation of the times between reports
  int replicates = 999;  // SIMCOUNT
  bool circular = false;
  // The window x replicate evaluations of pass 0 (windows per pass x (SIMCOUNT + 1))
  // and their relative standard error, for a scan of centres without
  // restriction; 0: not known.
  double evaluations = 0, evaluationserror = 0;
};

struct TimeEstimate {
  bool known = false;
  double seconds = 0;        // the engine's whole run, from its start
  double low = 0, high = 0;  // a range that holds it unless the rest of the run differs from its start
};

// The estimate: pass 0 from the share of its work done so far (replicates,
// evaluations, or centres), the secondary passes from pass 0's cost per
// replicate; its range from the amount of work seen and its spread.
TimeEstimate estimatetime(const RunSample& s);

// The limit of an unattended run, in seconds.
constexpr double kTimeLimit = 600;

// What the user gave, for the advice of a refusal.
struct GivenOptions {
  bool restricted = false;
  bool circular = false;
  int maxareas = 15;     // as given (or the default)
  int replicates = 999;  // as given (or the default)
  bool yes = false;
};

struct GuardDecision {
  bool refuse = false;
  std::string message;  // the refusal, with its advice (empty when the run goes on)
};

// Refuses only an estimate that is known and whose range lies wholly above
// the limit, unless --yes; the advice names only options that would shorten
// the run and are not given already.
GuardDecision guard(const TimeEstimate& e, double limit, const GivenOptions& o);

// A time for people: "40 s", "12 min", "3 h", "5 days", "2.1e+03 years".
std::string duration(double seconds);

// The line of pass 1's progress bar: DONE of TOTAL (replicates searched or
// centres finished), the replicates, and the elapsed and remaining times as
// the caller writes them. On a terminal of COLUMNS columns the line stays
// narrower than the terminal, so that a redraw in place keeps to its row: the
// full wording when it fits, else the count and the times with a narrower bar,
// else cut at the width. COLUMNS 0 (not known): the full wording.
std::string progressline(int columns, int done, int total, bool replicateunit, int replicates,
                         const std::string& elapsed, const std::string& left);

}  // namespace qvtools
