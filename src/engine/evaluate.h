// Window evaluation: the minimum-expected tables and the direct evaluation of
// every window for every replicate in scope, and the replicate maxima.
#pragma once

#include <cstdint>
#include <vector>

#include "study/study.h"
#include "core/settings.h"

namespace qv {

// The cluster of the current pass.
struct ClusterRecord {
  std::vector<int16_t> areas;  // ascending positions; sized from CLUSTERSIZE
  int32_t nareas = 0;          // 0: the pass found no cluster
  int32_t cases = 0;
  double expected = 0;         // summed popul: expected count or population
  double statistic = 0;
};

struct EvalTables {
  int32_t directeval = 1;            // 1 direct evaluation, 0 minimum-expected tables
  // The direct evaluation stands in for tables that the memory could not hold:
  // a pass without a high-rate window then has no cluster, as with the tables.
  bool directfortables = false;
  std::vector<double> maxstat;       // SIMCOUNT + 1
  std::vector<double> Lbin0;         // null term of each replicate (direct)
  std::vector<int16_t> MLC_z;        // best observed window, window order (direct)
  int32_t MLC_zlength = 0;
  int32_t nrep = 0;                  // SIMCOUNT + 1
  int32_t ncol = 0;                  // nGmax + 1: row stride of minmZ
  int32_t zcol = 0;                  // CLUSTERSIZE: row stride of minmZ_z
  std::vector<double> minmZ;         // minmZ[r*ncol + j]
  std::vector<int16_t> minmZ_z;      // minmZ_z[j*zcol + t]
  std::vector<int32_t> minmZ_zlength;

  // A scan split by centres keeps, for replicate 0, the centre whose window
  // set each entry (minmZ_zcentre empty: not kept); merging the parts breaks
  // ties by the smaller centre, which is the order of one thread.
  std::vector<int32_t> minmZ_zcentre;  // per case count
  int32_t MLC_zcentre = -1;
};

// The evaluation strategy of a run: 1 direct evaluation, 0 minimum-expected
// tables. The binomial model always evaluates directly; the Poisson model uses
// the tables while SIMCOUNT x nGmax stays at or below 99,999,999.
int32_t choosedirecteval(const RunSettings& settings, int32_t nGmax);

// Allocates the tables, chooses directeval, fills Lbin0 (end of the load step).
void prepareeval(const RunSettings& settings, const Study& study, EvalTables& tables);

// The whole load step: readstudy, then the replicates, then the evaluation tables.
void loadstudy(RunSettings& settings, Study& study, EvalTables& tables);

// Turns the tables of replicates 0..R into maxstat and fills the ClusterRecord.
void tablemaxima(const Study& study, EvalTables& tables, int32_t R, ClusterRecord& cluster);

}  // namespace qv
