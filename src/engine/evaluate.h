// Window evaluation: the minimum-expected tables and the direct evaluation of
// every window for every replicate in scope, the replicate maxima and the
// cluster a pass finds.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/areaindex.h"
#include "core/config.h"
#include "core/memory.h"
#include "study/study.h"

namespace qv {

// The cluster of the current pass.
struct ClusterRecord {
  std::vector<AreaIndex> areas;  // ascending positions; sized from CLUSTERSIZE
  int32_t nareas = 0;            // 0: the pass found no cluster
  int32_t cases = 0;
  double expected = 0;  // summed baseline: expected count or population
  double statistic = 0;
};

// How the windows are evaluated. Tables: per replicate and case count the
// smallest expected count of any window, turned into maxima once the scan is
// done (Poisson only). Direct: the statistic of every window for every replicate.
enum class Evaluation { Tables, Direct };

// What the minimum-expected tables keep. Per case count the high-rate side
// holds the smallest expected count of any window (columns 0 .. casetotalmax), the
// low-rate side the largest (columns lowcolumn .. lowcolumn + casetotalmax), stored
// negated so that both sides keep a minimum under the same strict `<`.
// lowcolumn is 0 when the tables keep the low-rate side alone, casetotalmax + 1 when
// they keep both. Replicate 0 keeps the window behind each entry too.
struct MinimumTables {
  int32_t columns = 0;             // casetotalmax + 1 per side kept: row stride of expected
  int32_t lowcolumn = 0;           // the first column of the low-rate side
  int32_t maxareas = 0;            // CLUSTERSIZE: row stride of windows
  ReplicateTable expected;         // expected[r*columns + j]
  std::vector<AreaIndex> windows;  // windows[j*maxareas + t]: replicate 0's window of entry j
  std::vector<int32_t> lengths;    // the areas of each of those windows
  // A scan split by centres keeps, for replicate 0, the centre whose window
  // set each entry; merging the parts breaks ties by the smaller centre,
  // which is the order of one thread.
  bool keepcentres = false;
  std::vector<int32_t> centres;  // per case count, with keepcentres

  // A new smallest expected count for column `cz` in replicate 0: keeps the
  // window (d areas, its centre first).
  void keepwindow(int32_t cz, const AreaIndex* areas, int32_t d) {
    std::memcpy(windows.data() + static_cast<size_t>(cz) * maxareas, areas,
                sizeof(AreaIndex) * static_cast<size_t>(d));
    lengths[cz] = d;
    if (keepcentres) centres[cz] = areas[0];
  }
};

// What the direct evaluation keeps besides the maxima: the null term of each
// replicate and the best observed window with its centre (-1: none yet).
struct DirectMaxima {
  std::vector<double> nullterms;  // SIMCOUNT + 1
  std::vector<AreaIndex> window;  // window order
  int32_t length = 0;
  int32_t centre = -1;

  // A new largest statistic in replicate 0: keeps the window (d areas, its centre first).
  void keepwindow(const AreaIndex* areas, int32_t d) {
    std::memcpy(window.data(), areas, sizeof(AreaIndex) * static_cast<size_t>(d));
    length = d;
    centre = areas[0];
  }
};

// The tables of a scan: the replicate maxima and what the run's evaluation
// strategy keeps (`minimum` with the tables, `direct` with the direct
// evaluation; the other is left empty).
struct EvalTables {
  Evaluation evaluation = Evaluation::Direct;
  // The direct evaluation stands in for tables that the memory could not hold:
  // a pass without a high-rate window then has no cluster, as with the tables.
  bool directfortables = false;
  // The scans are pruned searches (prunedsearch, chosen by prepareeval for
  // these tables): the minimum-expected tables hold row 0 alone.
  bool pruned = false;
  Tail tail = Tail::High;       // the rates the tables keep
  int32_t nrep = 0;             // SIMCOUNT + 1
  std::vector<double> maxstat;  // SIMCOUNT + 1
  MinimumTables minimum;
  DirectMaxima direct;
};

// The evaluation strategy of a run. The binomial model always evaluates
// directly; the Poisson model uses the tables while SIMCOUNT x casetotalmax stays at
// or below 99,999,999.
Evaluation choosestrategy(const Config& config, int32_t casetotalmax);

// The flexible search cuts the subtrees that cannot reach a replicate's
// maximum (prune.h): the choice of the run's configuration, which never
// changes a result. Such a run keeps only row 0 of the minimum-expected
// tables; the other replicates' maxima are worked out one replicate at a time.
// The choice by cost: flexible windows without restriction, from 13 areas a
// window with the minimum-expected tables and from 11 with the direct
// evaluation (below, the full search replayed over blocks of replicates costs
// less); with restriction, where the gate leaves few windows unless RALPHA is
// large, from 20 areas with RALPHA >= 0.3, 15 with RALPHA >= 0.4 and 10 with
// RALPHA >= 0.5.
bool prunedsearch(const Config& config, Evaluation evaluation);

// Allocates the tables, chooses the strategy, fills the null terms (end of the load step;
// with the replicates still to be drawn, their null terms are filled as they are).
void prepareeval(const Config& config, const Study& study, EvalTables& tables);

// The null term of the replicates first..last (DirectMaxima::nullterms, direct evaluation), from
// their totals: for replicates drawn after the tables were prepared.
void fillnullterms(const Config& config, const Study& study, EvalTables& tables, int32_t first, int32_t last);

// Resets what a scan over replicates 0..R accumulates: the table rows (to
// baselinetotal, above every window's expected count; without `tablerows` they are
// left to scanpass, which resets them in the threads that scan them), the best
// observed window and the maxima (to -1, below every statistic).
void resettables(EvalTables& tables, double baselinetotal, int32_t R, bool tablerows = true);

// Resets the rows of the replicates first..last of the minimum-expected tables to baselinetotal.
void resetrows(EvalTables& tables, double baselinetotal, int32_t first, int32_t last);

// The largest statistic of a minimum-expected row of replicate r; `best` is
// the case count of the entry that gives it (-1: none above 0).
double rowstatistic(const Study& study, const double* row, int32_t r, int32_t& best);

// The largest statistic of a row of replicate r laid out as the tables' rows,
// over the sides the tables keep.
double tablerowstatistic(const Study& study, const EvalTables& tables, const double* row, int32_t r);

// Turns the tables of replicates 0..R into maxstat and fills the ClusterRecord.
void tablemaxima(const Study& study, EvalTables& tables, int32_t R, ClusterRecord& cluster);

// The maxima of replicates first..last (first >= 1) of the minimum-expected
// tables; each row on its own, so that threads may share the replicates.
void tablerowmaxima(const Study& study, EvalTables& tables, int32_t first, int32_t last);

// Under the direct evaluation the best observed window is the cluster; its
// cases and expected count are summed in window order before the list is sorted.
void directcluster(const Study& study, const EvalTables& tables, ClusterRecord& cluster);

}  // namespace qv
