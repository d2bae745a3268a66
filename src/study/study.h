// The study: the area table read from the three input files, the replicate
// data sets and the totals derived from them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/areaindex.h"
#include "core/config.h"
#include "core/memory.h"
#include "core/settings.h"

namespace qv {

// What an area is to the scan. The values are those of the LAMBDAFILE's area lines.
enum class AreaState : int32_t {
  Free = 0,       // may join a window
  Excluded = -1,  // no positive population: never a centre, never in a window
  Reported = 1,   // in a cluster reported by an earlier pass
};

struct AreaRecord {
  int32_t index = 0;      // position in the coordinates file
  std::string name;       // at most 127 characters
  double population = 0;  // population (binomial) or expected count (Poisson)
  int32_t observed = 0;   // observed cases
  double longitude = 0;   // second number of the coordinates line
  double latitude = 0;    // first number of the coordinates line
};

// Replicate 0 is the observed data, replicates 1..SIMCOUNT are simulated.
// Per-replicate rows (`cases`, `midpvalues`) are stored row-major with stride nrep.
struct Study {
  int32_t N = 0;
  int32_t nrep = 0;  // SIMCOUNT + 1
  std::vector<AreaRecord> area;
  std::vector<AreaState> areastate;                // what each area is to the scan
  std::vector<int32_t> neighbourcount;             // number of neighbours of each area
  std::vector<std::vector<AreaIndex>> neighbours;  // neighbour positions, increasing column order
  // What an area's cases are measured against: its expected count
  // (Poisson, scaled to the case total) or its population (binomial).
  std::vector<double> baseline;
  std::vector<int32_t> cases;            // cases[i*nrep + j]
  std::vector<double> cellprobs;         // multinomial cell probabilities
  std::vector<int32_t> multinomialdraw;  // one multinomial draw
  ReplicateTable midpvalues;             // mid-p values, midpvalues[i*nrep + j] (fillmidpvalues)
  ReplicateTable lowmidpvalues;          // mid-p values of a low count, as midpvalues (low-rate scans)
  std::vector<int32_t> casetotals;       // total cases of each replicate
  // Replicates 1..SIMCOUNT are still to be drawn: the load step left them to
  // the scan (loadstudy with LoadOptions::deferreplicates), which draws them
  // while pass 0 runs. casetotalmax is already final (multinomial replicates).
  bool drawpending = false;
  int32_t casetotalmax = 0;
  double baselinetotal = 0;
  int32_t nexcluded = 0;
  int32_t expectedadjusted = 0;

  const int32_t* casesrow(int i) const { return cases.data() + static_cast<size_t>(i) * nrep; }
  int32_t* casesrow(int i) { return cases.data() + static_cast<size_t>(i) * nrep; }
  const double* midprow(int i) const { return midpvalues.data() + static_cast<size_t>(i) * nrep; }
  double* midprow(int i) { return midpvalues.data() + static_cast<size_t>(i) * nrep; }
  const double* lowmidprow(int i) const { return lowmidpvalues.data() + static_cast<size_t>(i) * nrep; }
  double* lowmidprow(int i) { return lowmidpvalues.data() + static_cast<size_t>(i) * nrep; }
};

// Prepares a study whose area table and adjacency are read (N, area,
// neighbourcount, neighbours) for a run of `config` (validated): every area free again, the binomial
// model's check of cases against people, the per-area and per-replicate
// tables, the totals, and the exclusion of the areas without a positive
// population (`onexcluded`, called with the position of each area that is
// excluded as the loader finds it, before the load can still fail on the
// totals). May be called again for another run (the replicates are then
// drawn anew).
using ExcludedHook = std::function<void(int32_t area)>;
void preparestudy(const Config& config, Study& study, const ExcludedHook& onexcluded = {});

// Reads and cross-checks the case, coordinates and matrix files (or, when
// NEIGHBOURS is set, the neighbour file in place of the matrix file) into the
// study's area table and adjacency, then prepares it (preparestudy) for the
// configuration of the settings. Bad input ends the run with a RunError.
void readstudy(const RunSettings& settings, Study& study, const ExcludedHook& onexcluded = {});

// The source of the input texts: given a file name setting (CASE, COORDINATES,
// MATRIX or NEIGHBOURS), the cleaned text of that file, or nullopt when it
// cannot be opened.
using TextSource = std::function<std::optional<std::string>(const std::optional<std::string>&)>;

// readstudy with the input texts taken from `source` instead of the file system;
// each text is asked for at the point where readstudy opens that file.
void readstudy(const RunSettings& settings, Study& study, const TextSource& source,
               const ExcludedHook& onexcluded = {});

// The first half of readstudy: the area table and the adjacency only (N,
// area, neighbourcount, neighbours), and the settings checked against the number of areas
// (validate); preparestudy does the rest.
void readareas(const RunSettings& settings, Study& study);
void readareas(const RunSettings& settings, Study& study, const TextSource& source);

}  // namespace qv
